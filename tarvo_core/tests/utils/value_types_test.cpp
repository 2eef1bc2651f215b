/*
 * Pins down the small value types: their sizes and copy rules at compile time, their arithmetic,
 * views and handle packing at run time. Expected values are mostly exact; rotations use a
 * tolerance, because their factors are rounded square roots. One case expects the process to end
 * with a signal, as a subspan beyond its view is a programmer error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

// Layouts that files, byte payloads and SIMD code depend on.
static_assert(sizeof(NdArray<float, 3>) == 12 && alignof(NdArray<float, 3>) == 4);
static_assert(sizeof(NdArray<float, 6, 6>) == 144);
// An array of SIMD lanes takes on their 16-byte alignment, and its three elements follow one
// another without gaps.
static_assert(sizeof(NdArray<Simd<float, 4>, 3>) == 48 && alignof(NdArray<Simd<float, 4>, 3>) == 16);
static_assert(sizeof(Simd<float, 4>) == 16 && alignof(Simd<float, 4>) == 16);
static_assert(sizeof(Simd<float, 8>) == 32 && alignof(Simd<float, 8>) == 32);
static_assert(sizeof(DynamicArray<float>) == 32);
static_assert(sizeof(Span<const float>) == 16);
static_assert(sizeof(Handle) == 8 && sizeof(ActorHandle) == 8);
// Leaving out the size type must name the very same type, so that both spellings are
// interchangeable in signatures.
static_assert(std::is_same_v<Span<int>, Span<int, unsigned long>>);
static_assert(!std::is_copy_constructible_v<NoCopy> && !std::is_copy_assignable_v<NoCopy>);
static_assert(std::is_nothrow_move_constructible_v<NoCopy> && std::is_move_assignable_v<NoCopy>);

// Deriving from NoCopy is enough: the implicit copy is deleted, while the implicit move remains
// because nothing is declared here that would suppress it.
struct Component : NoCopy {
    DynamicArray<int> values;
};
static_assert(!std::is_copy_constructible_v<Component> && std::is_move_constructible_v<Component>);

TEST(NdArray, DefaultIsZeroAndIndexingIsRowMajor) {
    NdArray<float, 3> vector;
    EXPECT_EQ(vector, (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));

    NdArray<int, 2, 3> matrix{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(matrix(0, 2), 3);
    EXPECT_EQ(matrix(1, 0), 4);
    matrix(1, 2) = 60;
    // Element (1, 2) lies at 1 * 3 + 2 = 5 in flat order.
    EXPECT_EQ(matrix[5], 60);
    EXPECT_EQ(matrix.size(), 6u);

    NdArray<int, 2, 3, 4> cube;
    cube(1, 2, 3) = 9;
    // A step in the first index skips 3 * 4 = 12 elements, and one in the second skips 4.
    EXPECT_EQ(cube[1 * 12 + 2 * 4 + 3], 9);
}

TEST(Simd, LaneArithmeticAndThreeLaneProducts) {
    const Simd<float, 4> a{1.0f, 2.0f, 3.0f, 100.0f};
    const Simd<float, 4> b{4.0f, 5.0f, 6.0f, -100.0f};
    EXPECT_EQ(a + b, (Simd<float, 4>{5.0f, 7.0f, 9.0f, 0.0f}));
    EXPECT_EQ(a * 2.0f, (Simd<float, 4>{2.0f, 4.0f, 6.0f, 200.0f}));
    // 4 + 10 + 18 = 32; the large values in the last lane would swamp the sum if they were
    // counted.
    EXPECT_EQ(Dot3(a, b), 32.0f); // the fourth lane is ignored
    EXPECT_FLOAT_EQ(Length3(Simd<float, 4>{3.0f, 4.0f, 0.0f, 7.0f}), 5.0f);
    const Simd<float, 4> cross = Cross3(a, b);
    // The lanes are 2 * 6 - 3 * 5, 3 * 4 - 1 * 6 and 1 * 5 - 2 * 4. The fourth lane is left
    // unchecked.
    EXPECT_EQ(cross[0], -3.0f);
    EXPECT_EQ(cross[1], 6.0f);
    EXPECT_EQ(cross[2], -3.0f);
}

TEST(Simd, LaneFunctionsMasksAndSelects) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The lanes pair up special cases: NaN in a at lane 2 and in b at lane 3, zeros of opposite
    // sign at lanes 4 and 5, and equal values at lane 6.
    const Simd<float, 8> a{1.0f, -2.0f, nan, 4.0f, 0.0f, -0.0f, 7.0f, 8.0f};
    const Simd<float, 8> b{2.0f, -3.0f, 1.0f, nan, -0.0f, 0.0f, 7.0f, -8.0f};
    const Simd<float, 8> lo = Min(a, b);
    const Simd<float, 8> hi = Max(a, b);
    EXPECT_EQ(lo[0], 1.0f);
    EXPECT_EQ(hi[0], 2.0f);
    EXPECT_EQ(lo[1], -3.0f);
    EXPECT_EQ(hi[7], 8.0f);
    // NaN in either operand gives NaN.
    EXPECT_TRUE(std::isnan(lo[2]) && std::isnan(hi[2]) && std::isnan(lo[3]) && std::isnan(hi[3]));

    const SimdMask<8> less = LessThan(a, b);
    // A true lane is -1, which has all its bits set. Lanes with a NaN are false in all four
    // comparisons, so GreaterEqual is not the inverse of LessThan there.
    EXPECT_EQ(less, (SimdMask<8>{-1, 0, 0, 0, 0, 0, 0, 0}));
    // Zeros of opposite sign compare equal, so lanes 4 and 5 are true here but false in the strict
    // comparison.
    EXPECT_EQ(LessEqual(a, b), (SimdMask<8>{-1, 0, 0, 0, -1, -1, -1, 0}));
    EXPECT_EQ(GreaterThan(a, b), (SimdMask<8>{0, -1, 0, 0, 0, 0, 0, -1}));
    EXPECT_EQ(GreaterEqual(a, b), (SimdMask<8>{0, -1, 0, 0, -1, -1, -1, -1}));
    EXPECT_EQ(MaskOr(less, GreaterThan(a, b)), (SimdMask<8>{-1, -1, 0, 0, 0, 0, 0, -1}));
    EXPECT_EQ(MaskAnd(less, LessEqual(a, b)), less);
    // Lane 0 is set and takes 1 from a; lane 1 is clear and takes -3 from b.
    const Simd<float, 8> picked = Select(less, a, b);
    EXPECT_EQ(picked[0], 1.0f);
    EXPECT_EQ(picked[1], -3.0f);

    // Any and all over the leading lanes only.
    const SimdMask<4> mask{0, -1, -1, -1};
    EXPECT_TRUE(AnyLane(mask));
    // Limited to one lane, the query sees just the leading 0 and not the set lanes behind it.
    EXPECT_FALSE(AnyLane(mask, 1));
    EXPECT_FALSE(AllLanes(mask));
    EXPECT_TRUE(AllLanes(SimdMask<4>{-1, 0, 0, 0}, 1));

    const Simd<float, 4> x{4.0f, -9.0f, 2.0f, 0.25f};
    EXPECT_EQ(Abs(x), (Simd<float, 4>{4.0f, 9.0f, 2.0f, 0.25f}));
    EXPECT_EQ(Sqrt(Abs(x))[1], 3.0f);
    EXPECT_EQ((x / Simd<float, 4>::Splat(2.0f)), (Simd<float, 4>{2.0f, -4.5f, 1.0f, 0.125f}));
    EXPECT_EQ(1.0f - x, (Simd<float, 4>{-3.0f, 10.0f, -1.0f, 0.75f}));
    EXPECT_EQ(x + 1.0f, (Simd<float, 4>{5.0f, -8.0f, 3.0f, 1.25f}));
    // One rounding: (t + 1)(t - 1) + 1 = t^2 = 2^-26, which a separate product rounds away.
    const Simd<float, 4> t = Simd<float, 4>::Splat(std::ldexp(1.0f, -13));
    const Simd<float, 4> one = Simd<float, 4>::Splat(1.0f);
    // The exact product is -1 + 2^-26, but floats just below 1 are 2^-24 apart, so it rounds to -1
    // and the sum is 0. This holds only while the compiler does not fuse the product and the sum
    // into one operation.
    EXPECT_EQ(((t + 1.0f) * (t - 1.0f) + one)[0], 0.0f);
    EXPECT_EQ(Fma(t + 1.0f, t - 1.0f, one)[0], std::ldexp(1.0f, -26));
    // Widening is exact, so the result is the float nearest to 0.1 as a double, not the double
    // 0.1.
    EXPECT_EQ(SimdCast<double>(Simd<float, 4>::Splat(0.1f))[2], double(0.1f));
}

TEST(Transform, DefaultsAreTheIdentityWithDefinedBytes) {
    const Quaternion q;
    EXPECT_EQ(q, (Quaternion{0.0f, 0.0f, 0.0f, 1.0f}));

    const TransformRT transform;
    EXPECT_EQ(transform.rotation, Quaternion::Identity());
    EXPECT_EQ(transform.translation, (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    unsigned char bytes[sizeof(TransformRT)];
    // Comparing raw bytes also catches what == would let through, such as a negative zero or
    // padding left unset.
    std::memcpy(bytes, &transform, sizeof(bytes));
    const unsigned char one[] = {0x00, 0x00, 0x80, 0x3F};
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        // The rotation comes first and its w is the fourth float, so bytes 12 to 15 hold 1.0f in
        // little-endian order and the rest are zero.
        const unsigned char expected = i >= 12 && i < 16 ? one[i - 12] : 0;
        EXPECT_EQ(bytes[i], expected) << "byte " << i;
    }
}

TEST(Transform, HamiltonProductsComposeRotations) {
    // A rotation by 90 degrees uses the half angle, and sine and cosine of 45 degrees are both
    // sqrt(0.5).
    const float h = std::sqrt(0.5f);
    const Quaternion aboutZ{0.0f, 0.0f, h, h}; // +90 degrees about Z
    const Quaternion aboutX{h, 0.0f, 0.0f, h}; // +90 degrees about X
    // (aboutZ * aboutX) applies aboutX first: X -> X -> Y.
    const NdArray<float, 3> x = (aboutZ * aboutX).Rotate({1.0f, 0.0f, 0.0f});
    EXPECT_NEAR(x[0], 0.0f, 1e-6f);
    EXPECT_NEAR(x[1], 1.0f, 1e-6f);
    EXPECT_NEAR(x[2], 0.0f, 1e-6f);
    const NdArray<float, 3> y = (aboutZ * aboutX).Rotate({0.0f, 1.0f, 0.0f}); // Y -> Z -> Z
    EXPECT_NEAR(y[2], 1.0f, 1e-6f);

    const TransformRT transform{aboutZ, {1.0f, 2.0f, 3.0f}};
    // The point is rotated before it is moved: (1, 0, 0) turns to (0, 1, 0), and adding (1, 2, 3)
    // gives (1, 3, 3).
    const NdArray<float, 3> p = transform.TransformPoint({1.0f, 0.0f, 0.0f});
    EXPECT_NEAR(p[0], 1.0f, 1e-6f);
    EXPECT_NEAR(p[1], 3.0f, 1e-6f);
    EXPECT_NEAR(p[2], 3.0f, 1e-6f);
    const NdArray<float, 3> back = transform.Inverse().TransformPoint(p);
    EXPECT_NEAR(back[0], 1.0f, 1e-6f);
    EXPECT_NEAR(back[1], 0.0f, 1e-6f);
    // A transform times its inverse must return a point to where it was, which fails if the
    // inverse translation is not rotated back as well.
    const NdArray<float, 3> composed = (transform * transform.Inverse()).TransformPoint({4.0f, 5.0f, 6.0f});
    EXPECT_NEAR(composed[0], 4.0f, 1e-5f);
    EXPECT_NEAR(composed[1], 5.0f, 1e-5f);
    EXPECT_NEAR(composed[2], 6.0f, 1e-5f);
}

TEST(Span, ViewsContiguousContainersWithoutOwningThem) {
    DynamicArray<int> array{1, 2, 3, 4};
    Span<int> view(array);
    view[0] = 10;
    EXPECT_EQ(array[0], 10);
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(view.back(), 4);

    const std::vector<float> values{1.0f, 2.0f};
    const Span<const float> constView(values);
    EXPECT_EQ(constView.data(), values.data());

    // The element type is deduced from the container, so a mutable array gives Span<int>; the
    // const belongs to the view, not to its elements.
    const Span deduced(array);
    static_assert(std::is_same_v<decltype(deduced), const Span<int>>);
    EXPECT_EQ(deduced.data(), array.data());

    const std::string text = "abc";
    const Span<const char> characters(text);
    // The string's terminating null is not part of the view.
    EXPECT_EQ(characters.size(), 3u);
    EXPECT_EQ(characters[2], 'c');

    int plain[] = {5, 6, 7};
    Span<int> fromArray(plain);
    // A view of mutable elements converts to one of const elements.
    Span<const int> widened(fromArray);
    // Without a count the subspan runs to the end, here 6 and 7.
    EXPECT_EQ(widened.subspan(1).front(), 6);
    EXPECT_EQ(widened.subspan(1, 1).size(), 1u);
    EXPECT_TRUE(Span<int>().empty());
    EXPECT_EQ(isize(fromArray), 3);
}

using SpanDeathTest = testing::LogCaptureTest;

TEST_F(SpanDeathTest, SubspanOutsideTheViewIsAProgrammerError) {
    int plain[] = {5, 6, 7};
    Span<int> view(plain);
    // Starting at 2 with a count of 2 needs four elements, and the view has three.
    EXPECT_EXIT(view.subspan(2, 2), ::testing::KilledBySignal(SIGTRAP), "");
}

TEST(Handles, ZeroIsInvalidAndSceneMembersPackSceneAndEntity) {
    EXPECT_FALSE(ShapeHandle{}.IsValid());
    SceneHandle scene;
    // Setting all 32 bits shows that packing neither cuts the scene value nor lets it spill into
    // the entity half.
    scene.value = 0xFFFFFFFFu;
    EXPECT_TRUE(scene.IsValid());

    const ActorHandle actor = ActorHandle::FromParts(scene.value, (5u << 20) | 1234u);
    // The scene fills the upper 32 bits and the entity the lower: 5 << 20 is 0x00500000 and 1234
    // is 0x4D2.
    EXPECT_EQ(actor.value, 0xFFFFFFFF005004D2ull);
    EXPECT_EQ(actor.GetSceneHandleValue(), 0xFFFFFFFFu);
    EXPECT_EQ(actor.GetEntityValue(), (5u << 20) | 1234u);
    const ConstraintHandle constraint = ConstraintHandle::FromParts(7, 0);
    EXPECT_EQ(constraint.value, 7ull << 32);
    // Entity value 0 is still valid as long as the scene part is not zero.
    EXPECT_TRUE(constraint.IsValid());
    EXPECT_EQ(ActorHandle::FromParts(0, 0).value, 0u);
}

} // namespace
} // namespace tarvo
