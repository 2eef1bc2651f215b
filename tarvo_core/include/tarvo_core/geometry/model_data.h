#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

// The engine's in-memory form of one model file. The reflected form of ModelData is at the same
// time the JSON model file format, so member names and their order are part of that format.

namespace tarvo {

// Constitutive model of a soft body. Files hold the item names; "StableNeoHookean" and
// "ActiveStableNeoHookean" are older names of NeoHookean and ActiveNeoHookean.
enum class SoftMaterialType : int32_t {
    NeoHookean = 0,
    StVenantKirchhoff = 1,
    LinearElastic = 2,
    ActiveNeoHookean = 3,
    ActiveShapeTargetingArap = 4,
    Arap = 5,
};

// How the element Hessians of a soft material are made positive semi-definite.
enum class MaterialPsdStrategy : int32_t {
    MaterialDefault = 0,
    None = 1,
    Projection = 2,
    Fast = 3,
    AbsEigenProjection = 4,
    PerTermProjection = 5,
};

// Per-node skinning: node i owns entries [i * weightsPerNode, (i + 1) * weightsPerNode) of both
// arrays.
struct SkinningData {
    int32_t weightsPerNode = 0;
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;

    friend bool operator==(const SkinningData&, const SkinningData&) = default;
};

// A polyline (2 nodes per element), triangle (3) or tetrahedral (4) mesh.
struct MeshData {
    int32_t nodesPerElement = 0;
    DynamicArray<float> coordinates; // x, y, z per node, metres
    DynamicArray<int32_t> connectivity;
    std::optional<SkinningData> skinning;

    friend bool operator==(const MeshData&, const MeshData&) = default;
};

// Blending of the simulation nodes from a named source shape; two entries per node.
struct BlendingData {
    DynamicString sourceShape;
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;

    friend bool operator==(const BlendingData&, const BlendingData&) = default;
};

// Implicit box: half-extents along the axes of the rotated frame around center.
struct Box {
    NdArray<float, 3> center{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> halfExtents{1.0f, 1.0f, 1.0f};
    Quaternion rotation;

    friend bool operator==(const Box&, const Box&) = default;
};

// One value per simulation element in each array (shapeTargetTensor: six per element).
struct PerElementSoftMaterialData {
    SoftMaterialType type = SoftMaterialType::NeoHookean;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;
    DynamicArray<float> youngsModulus;
    DynamicArray<float> poissonRatio;
    DynamicArray<float> anisoAlpha;
    DynamicArray<float> anisoLength;
    DynamicArray<float> anisoTheta;
    DynamicArray<float> anisoPhi;
    DynamicArray<float> arapStiffness;
    DynamicArray<float> shapeTargetTensor;

    friend bool operator==(const PerElementSoftMaterialData&, const PerElementSoftMaterialData&) = default;
};

struct ModelDataView;

// A simulation mesh or exactly one implicit shape (box, plane, sphere), with the data that rides
// on the mesh. Copies are deep; moves hand the arrays over.
struct TARVO_CORE_API ModelData {
    std::optional<MeshData> mesh;
    std::optional<MeshData> visualMesh; // triangles; its skinning embeds it in the simulation mesh
    std::optional<DynamicArray<BlendingData>> blending;
    std::optional<DynamicArray<int32_t>> constrainedNodes;
    std::optional<DynamicArray<float>> elementFrameAxes; // one unit 3-vector per polyline element
    std::optional<Box> box;
    std::optional<Plane> plane;
    std::optional<Sphere> sphere;
    std::optional<GridSdfData> sdf;
    std::optional<PerElementSoftMaterialData> material;
    // Set by the HDF5 reader when the file holds data a ModelData cannot carry; never saved.
    bool experimentalDataDetected = false;

    ModelData() = default;
    ModelData(const ModelData&) = default;
    ModelData(ModelData&&) noexcept = default;
    ModelData& operator=(const ModelData&) = default;
    ModelData& operator=(ModelData&&) = default;
    // A deep copy of everything the view shows, into arrays of the default allocator.
    ModelData(const ModelDataView& view);
};

// Exact comparison of every member (floats compared as values, so NaN differs from itself).
TARVO_CORE_API bool operator==(const GridSdfData& a, const GridSdfData& b);
TARVO_CORE_API bool operator==(const ModelData& a, const ModelData& b);

// Non-owning views: valid only while the viewed arrays live.
struct SkinningDataView {
    int32_t weightsPerNode = 0;
    Span<const int32_t> indices;
    Span<const float> weights;
};

struct MeshDataView {
    int32_t nodesPerElement = 0;
    Span<const float> coordinates;
    Span<const int32_t> connectivity;
    std::optional<SkinningDataView> skinning;
};

struct BlendingDataView {
    std::string_view sourceShape;
    Span<const int32_t> indices;
    Span<const float> weights;
};

struct GridSdfDataView {
    NdArray<int, 3> dims{};
    Span<const float> values;
    Aabb bounds;
    Aabb negativeValueBounds;
    std::optional<NdArray<float, 3>> scale;
    std::optional<Quaternion> rotation;
    std::optional<NdArray<float, 3>> translation;
};

struct PerElementSoftMaterialDataView {
    SoftMaterialType type = SoftMaterialType::NeoHookean;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;
    Span<const float> youngsModulus;
    Span<const float> poissonRatio;
    Span<const float> anisoAlpha;
    Span<const float> anisoLength;
    Span<const float> anisoTheta;
    Span<const float> anisoPhi;
    Span<const float> arapStiffness;
    Span<const float> shapeTargetTensor;
};

// The blending entries are the only part the view owns; everything else points into the data
// (or is copied, for the small members).
struct TARVO_CORE_API ModelDataView {
    std::optional<MeshDataView> mesh;
    std::optional<MeshDataView> visualMesh;
    std::optional<DynamicArray<BlendingDataView>> blending;
    std::optional<Span<const int32_t>> constrainedNodes;
    std::optional<Span<const float>> elementFrameAxes;
    std::optional<Box> box;
    std::optional<Plane> plane;
    std::optional<Sphere> sphere;
    std::optional<GridSdfDataView> sdf;
    std::optional<PerElementSoftMaterialDataView> material;
    bool experimentalDataDetected = false;

    ModelDataView() = default;
    ModelDataView(const ModelData& model);
};

TARVO_CORE_API SkinningDataView MakeSkinningView(const SkinningData& skinning);
TARVO_CORE_API MeshDataView MakeMeshDataView(const MeshData& mesh);
TARVO_CORE_API MeshData MakeMeshData(const MeshDataView& view);
// The view over per-element material data, pointing into it.
TARVO_CORE_API PerElementSoftMaterialDataView MakePerElementSoftMaterialDataView(const PerElementSoftMaterialData& data);

// Node triples of a flat coordinate array (three floats a node; a trailing partial node is left out).
inline Span<const NdArray<float, 3>> AsPoints(Span<const float> coordinates) {
    static_assert(sizeof(NdArray<float, 3>) == 3 * sizeof(float));
    return Span<const NdArray<float, 3>>(reinterpret_cast<const NdArray<float, 3>*>(coordinates.data()),
                                         coordinates.size() / 3);
}

// Elements of N node indices each from a flat connectivity array (a trailing partial element is
// left out).
template <size_t N> Span<const NdArray<int32_t, N>> AsElements(Span<const int32_t> connectivity) {
    static_assert(sizeof(NdArray<int32_t, N>) == N * sizeof(int32_t));
    return Span<const NdArray<int32_t, N>>(reinterpret_cast<const NdArray<int32_t, N>*>(connectivity.data()),
                                           connectivity.size() / N);
}

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::SoftMaterialType)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::MaterialPsdStrategy)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::SkinningData)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::MeshData)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::BlendingData)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Box)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::PerElementSoftMaterialData)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::ModelData)
