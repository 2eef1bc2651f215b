/*
 * Holds empty tests, one each through TEST, TEST_F (split over lines) and TYPED_TEST.
 */
#include <gtest/gtest.h>

TEST(Probe, Kept) {}

struct ProbeFixture : testing::Test {};
TEST_F(ProbeFixture,
       SpreadOverLines) {}

template <typename T> struct TypedProbe : testing::Test {};
TYPED_TEST_SUITE(TypedProbe, testing::Types<int>);
TYPED_TEST(TypedProbe, Typed) {}
