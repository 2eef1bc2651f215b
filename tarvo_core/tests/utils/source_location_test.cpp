#include "tarvo_core/utils/source_location.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

template <source_location_impl::SourcePathText Path> std::string Text() {
    return source_location_impl::SourcePathHolder<Path>::Get();
}

TEST(SourceLocationTest, PathsLoseTheirExtensionAndLeadingRelativeSteps) {
    // Paths as the compiler may see them: mapped to the repository root, or relative to a build
    // folder inside it when a compiler cache rewrote them.
    EXPECT_EQ(Text<"tarvo_core/src/utils/log.cpp">(), "tarvo_core/src/utils/log");
    EXPECT_EQ(Text<"../../tarvo_core/src/utils/log.cpp">(), "tarvo_core/src/utils/log");
    EXPECT_EQ(Text<"./tarvo_core/include/tarvo_core/utils/debug_inl.h">(),
              "tarvo_core/include/tarvo_core/utils/debug_inl");
    EXPECT_EQ(Text<"../.././a/b.cpp">(), "a/b");
    // Only the last component's extension goes; dots elsewhere stay.
    EXPECT_EQ(Text<"a.d/file">(), "a.d/file");
    EXPECT_EQ(Text<"a/..b/c.cpp">(), "a/..b/c");
    EXPECT_EQ(Text<"">(), "");
    // The macro itself, for this very file.
    EXPECT_EQ(std::string(TARVO_SOURCE_FILE), "tarvo_core/tests/utils/source_location_test");
}

} // namespace
} // namespace tarvo
