#include "tarvo_core/geometry/any_shape.h"

#include <cstddef>
#include <type_traits>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

template <typename Shape>
int CollectInside(const Shape& shape, Span<const NdArray<float, 3>> inPoints, const TransformRT& transform,
                  Span<NdArray<float, 3>> outPointsInShape, Span<int> outIndices) {
    int n = 0;
    const int count = static_cast<int>(inPoints.size());
    for (int i = 0; i < count; ++i) {
        const NdArray<float, 3> p = transform.TransformPoint(inPoints[i]);
        if (IsPointInShape(shape, p)) {
            outIndices[n] = i;
            outPointsInShape[n] = p;
            ++n;
        }
    }
    return n;
}

} // namespace

int FindPointsInAnyShape(const AnyShape& shape, Span<const NdArray<float, 3>> inPoints, const TransformRT& transform,
                         Span<NdArray<float, 3>> outPointsInShape, Span<int> outIndices) {
    TARVO_ASSERT_MSG(inPoints.size() == outPointsInShape.size(), "Incorrect output size");
    TARVO_ASSERT_MSG(inPoints.size() == outIndices.size(), "Incorrect output size");
    return std::visit(
        [&](const auto& s) { return CollectInside(s, inPoints, transform, outPointsInShape, outIndices); }, shape);
}

} // namespace tarvo

namespace {

// A point held in a four-lane slot: saved as its x, y and z only.
struct alignas(16) PointInFourLanes {
    float lanes[4];
};
static_assert(sizeof(PointInFourLanes) == sizeof(tarvo::Simd<float, 4>) &&
              alignof(PointInFourLanes) == alignof(tarvo::Simd<float, 4>));

const RIdidive::TypeInfo& PointInFourLanesTypeInfo() {
    static RIdidive::detail::TypeInfoSlot slot;
    return RIdidive::detail::GetTypeInfoOnce(slot, [] {
        return std::cref(RIdidive::detail::BuildFixedArray<PointInFourLanes, float>("tarvo::Vec3r", false, 3, false));
    });
}

} // namespace

SR_BeginStruct(tarvo::Sphere)
    SR_Field(center)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(radius)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()

SR_BeginStruct(tarvo::Aabb)
    sr.Field("min", offsetof(SR_Self, min), PointInFourLanesTypeInfo());
    sr.Field("max", offsetof(SR_Self, max), PointInFourLanesTypeInfo());
SR_EndStruct()

SR_BeginStruct(tarvo::MatrixTransformRT)
    SR_Field(rotation)
    SR_Field(translation)
SR_EndStruct()

SR_BeginStruct(tarvo::Obb)
    SR_Field(transform)
    SR_Field(halfExtents)
SR_EndStruct()

SR_BeginStruct(tarvo::Plane)
    SR_Field(normal)
    SR_Field(distance)
    SR_Attribute(RIdidive::Attribute_Units("m"))
SR_EndStruct()
