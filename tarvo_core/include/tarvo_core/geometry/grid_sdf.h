#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/export.h"
#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/scalar_field_inl.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

class TriangularMesh;

// How the cell size of a grid built from a mesh is chosen (per axis k). In every mode but
// Explicit no cell is longer than the thinnest side of the padded mesh box, as long as the grid
// keeps within about two million nodes (a long block's far end is then resolved as its middle).
enum class GridSdfResolutionMode : int32_t {
    LargestAxis = 0,  // resolutionDelta[k] x the largest side of the mesh's box
    SmallestAxis = 1, // ... x the smallest side
    MeanAxis = 2,     // ... x the mean side
    LargestEdge = 3,  // ... x the longest mesh edge
    SmallestEdge = 4, // ... x the shortest mesh edge
    MeanEdge = 5,     // ... x the mean edge length
    Explicit = 6,     // resolutionDelta[k] itself, in metres
};

struct GridSdfParams {
    GridSdfResolutionMode resolutionMode = GridSdfResolutionMode::MeanEdge;
    // Finite and positive: a factor of the reference length, or the cell size in Explicit mode.
    NdArray<float, 3> resolutionDelta{0.25f, 0.25f, 0.25f};
    // Margin around the mesh's box on every side; finite and not negative.
    float boundaryPaddingDist = 0.005f;
    // The least number of cells per axis.
    NdArray<int, 3> minGridResolution{6, 6, 6};
};

// The padded box a grid built from a mesh covers and the longest cell it asks for along each
// axis (a grid keeps at least minGridResolution cells, so its own cells may be shorter). Bad
// parameters and degenerate meshes are recorded in error, as the grid's construction records them.
struct GridSdfLayout {
    Aabb bounds;
    NdArray<float, 3> cell{};
};
TARVO_CORE_API GridSdfLayout ComputeGridSdfLayout(const TriangularMesh& mesh, const GridSdfParams& params,
                                                  Error& error);

// The saved form of a grid: actor point = R(rotation) diag(scale) grid point + translation, an
// absent member meaning scale 1, no rotation, no translation. values holds dims.x * dims.y *
// dims.z entries in the grid's order and each dim is at least 2.
struct GridSdfData {
    NdArray<int, 3> dims{};
    DynamicArray<float> values;
    Aabb bounds;
    Aabb negativeValueBounds;
    std::optional<NdArray<float, 3>> scale;
    std::optional<Quaternion> rotation;
    std::optional<NdArray<float, 3>> translation;
};

// A signed-distance collider.
class TARVO_CORE_API Sdf {
public:
    virtual void FindPointContacts(Span<const NdArray<float, 3>> points, const TransformRT& transform,
                                   const ContactDetectionParams& params, DynamicArray<int>& outIndices,
                                   DynamicArray<NdArray<float, 3>>& outPoints, SdfInfo& info, bool& outFlag) const = 0;
    // The collider's extent in its own (actor) frame.
    virtual AnyShape GetBoundingVolume() const = 0;
    virtual ~Sdf();
};

// A regular grid of signed distances (negative inside) placed in its actor's frame by an affine
// map of uniform scale, rotation or mirroring and translation. Immutable once made; copies share
// the grid, and any number of threads may query one at a time with separate outputs.
class TARVO_CORE_API GridSdf : public Sdf {
public:
    using Grid = DenseGrid3D<float>;

    GridSdf() = default;
    // Samples the mesh's signed distance on a grid around it. Bad parameters and degenerate meshes
    // are recorded in error (first failure wins) and leave no grid.
    GridSdf(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params, Error& error);
    // actorFromGrid: four rows of a 4 x 4 matrix whose last row is (0, 0, 0, 1).
    GridSdf(const std::shared_ptr<const Grid>& grid, const NdArray<Simd<float, 4>, 4>& actorFromGrid);

    void Initialize(const std::shared_ptr<const TriangularMesh>& mesh, const GridSdfParams& params, Error& error);
    // Fills every node with the mesh's signed distance; returns whether the mesh is closed. A mesh
    // whose triangles all have zero area, or that leaves a node without a nearest triangle, is
    // refused through error.
    static bool InitializeBruteForce(const std::shared_ptr<const TriangularMesh>& mesh, Grid& grid, Error& error);

    // Rebuilds from saved data (values are moved out). The data must satisfy the invariants of
    // GridSdfData: this overload asserts them, the one with an error checks them (ValidateData)
    // and gives a GridSdf without a grid when they fail, so data read from files cannot trap.
    static GridSdf Create(GridSdfData&& data);
    static GridSdf Create(GridSdfData&& data, Error& error);
    static bool ValidateData(const GridSdfData& data, Error& error);
    void GetGridSdfData(GridSdfData& out) const;

    // Appends, in increasing point order, every point whose interpolated signed distance is at
    // most params.threshold: its index, the point in actor space, the distance (metres) and the
    // (not normalised) distance gradient in actor space. transform is the collider's pose in the
    // points' frame. outFlag is set to false (gradients are not unit). A GridSdf without a grid
    // reports nothing.
    void FindPointContacts(Span<const NdArray<float, 3>> points, const TransformRT& transform,
                           const ContactDetectionParams& params, DynamicArray<int>& outIndices,
                           DynamicArray<NdArray<float, 3>>& outPoints, SdfInfo& info, bool& outFlag) const override;
    AnyShape GetBoundingVolume() const override { return _actorBounds; }

    bool HasGrid() const { return _distanceGrid != nullptr; }
    const std::shared_ptr<const Grid>& GetGrid() const { return _distanceGrid; }
    float GetScale() const { return _scale; }
    const NdArray<Simd<float, 4>, 3>& GetRotation() const { return _rotation; }
    const NdArray<Simd<float, 4>, 4>& GetGridFromActor() const { return _gridFromActor; }
    const NdArray<Simd<float, 4>, 4>& GetActorFromGrid() const { return _actorFromGrid; }
    const Aabb& GetActorBounds() const { return _actorBounds; }
    bool IsClosedMesh() const { return _isClosedMesh; }

private:
    float _scale = 1.0f;
    // Columns (w 0).
    NdArray<Simd<float, 4>, 3> _rotation{Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
                                         Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}};
    // Columns of the 3 x 3 part, then the translation with w 1.
    NdArray<Simd<float, 4>, 4> _gridFromActor{
        Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
        Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}, Simd<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}};
    NdArray<Simd<float, 4>, 4> _actorFromGrid{
        Simd<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, 1.0f, 0.0f, 0.0f},
        Simd<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}, Simd<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}};
    Aabb _actorBounds{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
    std::shared_ptr<const Grid> _distanceGrid;
    bool _isClosedMesh = true;
};

// Warns about a grid of at most 5 cells along some axis and about a grid sampled from a mesh that
// is not a closed surface (its signs may be wrong near the open boundary); the second only with
// reportOpenSurface, for a caller that reports an open surface its own way.
TARVO_CORE_API void LogSdfColliderDiagnostics(const GridSdf& collider, const char* actorName);
TARVO_CORE_API void LogSdfColliderDiagnostics(const GridSdf& collider, const char* actorName, bool reportOpenSurface);
// The first of those warnings, for a grid of the given cells per axis.
TARVO_CORE_API void LogSdfLowResolution(const NdArray<int, 3>& cells, const char* actorName);

// Forwards to GridSdf::FindPointContacts (the transform comes before the parameters there).
template <>
inline void FindPointContactsT<GridSdf>(Span<const NdArray<float, 3>> points, const GridSdf* collider,
                                        const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                                        DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                                        SdfInfo& outSdfInfo, bool& outUnitGradients) {
    collider->FindPointContacts(points, colliderToPoints, params, outIndices, outPositions, outSdfInfo,
                                outUnitGradients);
}

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::GridSdfResolutionMode)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::GridSdfParams)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::GridSdfData)
