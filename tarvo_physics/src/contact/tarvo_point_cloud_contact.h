#pragma once

#include <cstdint>
#include <variant>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/spatial_hash_table.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_collider_params.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"

// Point-cloud colliders: spheres of one radius around collider points of a rod or shell (its
// nodes, or the quadrature points of its segments or triangles) that follow the actor's
// displacements. The points sit in a spatial hash table refilled at every stage; a query point
// finds the collider points within reach through it (leaving out, in self contact, those near it
// in the rest shape), and each found pair gets its offset, distance, normal, weight and the
// derivatives of the collider point's position with respect to the collider's nodes.
namespace tarvo {

// The actor collides through its point cloud.
struct TagUsePointCloudContact {};

// A collider point on a mesh node.
struct NodalColliderElement {
    // The node's index.
    int32_t elementIndex = 0;
    // The mesh's reference node positions.
    Span<const NdArray<float, 3>> nodePositions;
    int32_t node = 0;
    NdArray<float, 3> referencePosition{};
    // The node's share of the actor's length (rods) or area (shells).
    float weight = 0.0f;
};

// Which collider points exist: one per node, the quadrature points of the triangles (the inner
// index is the ActorBoundaryElementType value), or those of the segments (the inner index is the
// segment element type 0, 1, 2 for one, two or three points). Points are numbered element-major.
using ColliderPointDiscretization =
    std::variant<FemDiscretization<NodalColliderElement>, SurfaceDiscretizationVariant, SegmentDiscretizationVariant>;

// Where an actor's collider points are, and the layout of its displacement vector: numDofsPerNode
// floats a node (4 for rods, 3 for shells), the first three its displacement.
struct CColliderPointCloudDiscretization {
    // Zero at creation and read by nothing.
    uint64_t reserved = 0;
    ColliderPointDiscretization discretization;
    int32_t numDofsPerNode = 3;
};

// The colliding actor's own surface or segment discretization, read in self contact for the
// rest positions of its query points.
using CollidingPointCloudDiscretization =
    std::variant<const CFemSurfaceDiscretization*, const CFemSegmentDiscretization*>;

// The actor's point-cloud settings, and the dimension of its geometry (1 for a rod's curve, 2 for
// a shell's surface), which scales the pair penalty.
struct CPointCloudColliderParams : experimental::PointCloudColliderParams, NoCopy {
    CPointCloudColliderParams() = default;
    CPointCloudColliderParams(const experimental::PointCloudColliderParams& params, int32_t dimension)
        : experimental::PointCloudColliderParams(params), contactDimension(dimension) {}
    int32_t contactDimension = 0;
};

// A shell's area per node: a third of each adjacent triangle's area.
struct CNodalWeights {
    DynamicArray<float> weights;
};

// The neighbour search and the contact fields cut their query points and contacts into parallel
// chunks of at least this many.
constexpr int kPointCloudGrain = 256;

// A read-only view of an actor's displacement vector.
using DisplacementView = Matrix<const float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;

inline DisplacementView ViewOf(const VectorComponentRef& ref) { return DisplacementView(ref.data, ref.count); }

// ---- the collider

// Fails with the first of: a radius not above zero (NaN included), a self-contact exclusion ratio
// not above 1 with self contact on, a hash load factor not above zero.
void ValidatePointCloudColliderParams(const experimental::PointCloudColliderParams& params, Error& error);

// The number of collider points: elements for the nodal kind, elements times Q otherwise.
int GetNumColliderPoints(const CColliderPointCloudDiscretization& discretization);
// The number of elements of whichever kind the discretization holds.
int GetNumColliderElements(const CColliderPointCloudDiscretization& discretization);

// The hash table's minimum bin count ceil(numPoints / loadFactor), computed in single precision
// and widened; a table is built from it only when it is finite, at least 1 and at most
// MaxNumBins: 2^24, or 64 bins a point for larger clouds, never beyond 2147483647.
double ComputeMinNumBins(int numPoints, float loadFactor);
double MaxNumBins(int numPoints);
bool IsValidMinNumBins(double minNumBins, int numPoints);

// An empty table for the discretization's points, with cells of extraCellSize + radius. Asserts
// that there is a point and that the load factor gives a valid bin count (IsValidMinNumBins).
SpatialHashTable CreateSpatialHashTable(const experimental::PointCloudColliderParams& params,
                                        const CColliderPointCloudDiscretization& discretization, float extraCellSize);

// Empties the table and inserts every collider point, in increasing order, at its current position.
void UpdateSpatialHashTable(entt::get_t<TagUsePointCloudContact>, const CColliderPointCloudDiscretization& discretization,
                            const CFinalDisplacementRef<TimeStep::Current>& displacement, SpatialHashTable& table);

// Collider point j at rest and displaced by the displacement vector (collider frame).
NdArray<float, 3> GetColliderPointRestPosition(const CColliderPointCloudDiscretization& discretization, int j);
NdArray<float, 3> GetColliderPointPosition(const CColliderPointCloudDiscretization& discretization,
                                           DisplacementView displacement, int j);

// Every collider point displaced by the displacement vector (collider frame), in point order.
void GetColliderPointPositions(const CColliderPointCloudDiscretization& discretization, DisplacementView displacement,
                               DynamicArray<NdArray<float, 3>>& positions);
// How far any collider point lies apart between two displacement vectors at most: the largest
// node motion (a point is a convex blend of its nodes).
float ColliderPointMotionBound(const CColliderPointCloudDiscretization& discretization, DisplacementView a,
                               DisplacementView b);

// What the actor set-ups hand over: the geometry and the layout of the actor's displacements.
struct PointCloudColliderSource {
    // 2 for shells, 1 for rods.
    int32_t contactDimension = 2;
    // 3 for shells, 4 for rods.
    int32_t numDofsPerNode = 3;
    // The reference node positions; they must outlive the actor's components.
    Span<const NdArray<float, 3>> nodes;
    // Shells: the triangle mesh (kept alive by the actor). Rods: null.
    const TriangularMesh* surface = nullptr;
    // Rods: the polyline's segments (MakeSegmentDiscretization) with the quadrature of the rod's
    // segment element type; their weights give the nodal shares. Shells: null.
    const SegmentDiscretizationVariant* segments = nullptr;
};

// The rod and shell set-up of a point-cloud collider: validates the parameters and the table's
// bin count, then adds the tag, CPointCloudColliderParams, the collider discretization (nodal or
// at the quadrature points the parameters ask for), the empty spatial hash table (cells of the
// contact threshold plus the radius) and, for shells, CNodalWeights. On a failure nothing is
// added and false is returned with the error set.
bool AddPointCloudCollider(entt::basic_registry<entt::entity>& registry, entt::entity e,
                           const experimental::PointCloudColliderParams& params, const ContactParams& contact,
                           const PointCloudColliderSource& source, Error& error);

// The share of a rest discretization's size (a rod's length, a shell's area) that belongs to each
// node, when the nodes serve other actors as point-cloud collider points: every quadrature weight
// spread onto its element's nodes by their linear shape values, one fused multiply-add each. A
// rod node gets half of each segment it touches, a triangle vertex a third of each triangle's
// area. One weight per node of the polyline (the node count the segments record) or of the mesh
// the triangles view. No elements is an assertion ("Attempting to compute nodal weights with no
// elements"); where the handler lets execution go on, the result is empty.
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 1>> elements);
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 2>> elements);
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 3>> elements);
DynamicArray<float> ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>> elements);

// ---- neighbour search

// Per query point (positions in the colliding actor's frame), the collider points whose current
// position lies closer than padding + radius, found through the table: bins in the order of the
// 27 neighbouring cells (x outermost, each -1, 0, +1), each bin scanned once and its ids in
// decreasing order. In self contact, collider points whose rest position lies closer than
// radius x exclusion ratio + padding to the query point's rest position (point queryIndices[i],
// or i when empty, of the colliding discretization) are left out. Asserts that the table holds
// points.
DynamicArray<DynamicArray<int>> ComputePointsToColliderPoints(
    const experimental::PointCloudColliderParams& params, const CColliderPointCloudDiscretization& discretization,
    DisplacementView displacement, const TransformRT& colliderTransform,
    const CollidingPointCloudDiscretization& colliding, bool selfContact, Span<const NdArray<float, 3>> queryPoints,
    Span<const int> queryIndices, const TransformRT& collidingTransform, const SpatialHashTable& table,
    float padding);

// The lists as (query point, collider point) pairs, by query point and in list order.
void ComputePointCloudContactIndices(const DynamicArray<DynamicArray<int>>& lists, DynamicArray<int>& queryIndices,
                                     DynamicArray<int>& colliderIndices);

// ---- contact fields

// For contact i between query point queryIndices[i] (in the query frame) and collider point
// colliderIndices[i]: the offset from the collider point to the query point in the collider's
// frame, and on request the distance to its sphere with the unit direction, the collider point's
// weight, the collider's rotation (one entry), the collider point's derivatives with respect to
// its nodes' DOFs and their count. Validates nothing: the indices must address points.
void ComputePointCloudContactDetectionFields(const CColliderPointCloudDiscretization& discretization,
                                             DisplacementView displacement, const TransformRT& colliderTransform,
                                             Span<const NdArray<float, 3>> queryPoints,
                                             const TransformRT& queryTransform, Span<const int> queryIndices,
                                             Span<const int> colliderIndices, float radius,
                                             DynamicArray<NdArray<float, 3>>& offsets, SdfInfo* sdfInfo,
                                             int* numColliderDofs, DynamicArray<float>* weights,
                                             DynamicArray<NdArray<Simd<float, 4>, 3>>* rotations,
                                             DynamicArray<ColliderJacDofs>* jacobians);

namespace point_cloud_contact {

// Registers CPointCloudColliderParams, SpatialHashTable, CNodalWeights,
// CColliderPointCloudDiscretization and TagUsePointCloudContact, none reflected. Once per registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace point_cloud_contact
} // namespace tarvo
