#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <variant>
#include <vector>

#include "tarvo_core/contact/collider_jac_dofs.h"
#include "tarvo_core/contact/point_triangle.h"
#include "tarvo_core/export.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

class TriangularMesh;
class Sdf;
class BaseMap;

// Standard allocator with 32-byte alignment, for arrays read with eight-lane loads.
template <typename T> struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    template <typename U> AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(32))); }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(32)); }
    template <typename U> bool operator==(const AlignedAllocator<U>&) const { return true; }
};

// Input of the point-contact queries.
struct ContactDetectionParams {
    // A point is in contact when its signed distance is at most this (metres); +infinity reports
    // every point.
    float threshold = 0.0f;
    // Mesh colliders search the closest triangle through their hierarchy instead of every triangle.
    bool useBvh = true;
};

// Output of the point-contact queries: one signed distance (negative inside) and one distance
// gradient per contact, appended.
struct SdfInfo {
    DynamicArray<float> distances;
    DynamicArray<NdArray<float, 3>> gradients;
};

template <typename Bv> class MeshColliderBvh;

// Whether the mesh has a triangle of non-zero area, one that MeshColliderBvh::Build keeps: a
// collider or distance field over a mesh without one has nothing to measure against.
TARVO_CORE_API bool HasNonZeroAreaTriangle(const TriangularMesh& mesh);

// Triangle-mesh collider: the mesh, its half edges, node and edge pseudo-normals and an AABB tree
// over the triangles. Queries report the distance to the closest triangle, signed by the
// pseudo-normal of the closest feature (face, edge or node), so inside and outside are told apart
// at edges and corners too. Queries are const and may run concurrently; Build and Refit must not
// overlap them.
template <> class TARVO_CORE_API MeshColliderBvh<Aabb> {
public:
    explicit MeshColliderBvh(std::shared_ptr<const TriangularMesh> mesh);
    virtual ~MeshColliderBvh();
    MeshColliderBvh(const MeshColliderBvh&) = delete;
    MeshColliderBvh& operator=(const MeshColliderBvh&) = delete;

    // (Re)builds everything but the mesh. Triangles of zero area are dropped first (a mesh
    // without them replaces the mesh; GetNumDroppedTriangles tells how many, for the caller to
    // report). Without allowRefitting an open mesh is then welded once (nodes closer than 1e-6)
    // and, when that gives a mesh, the welded one replaces it.
    virtual void Build(bool allowRefitting);
    int GetNumDroppedTriangles() const { return _numDroppedTriangles; }
    // Moves the nodes to the mesh's positions plus displacements (three floats per node) and
    // refits the tree; only for colliders built with allowRefitting.
    virtual void Refit(Span<const float> displacements, Error& error);

    // The triangle nearest to p through the tree (-1 without triangles), and its squared
    // distance: the tree's VFindClosest result. A hint (the nearest triangle of a point near p,
    // or -1) only makes the search faster.
    int FindClosestTriangle(const Simd<float, 4>& p, int hint, float& outDistanceSqr) const;
    // The same where a triangle lies within sqrt(withinSqr) of p, else -1 (outDistanceSqr +inf).
    int FindClosestTriangleWithin(const Simd<float, 4>& p, int hint, float withinSqr, float& outDistanceSqr) const;
    // The same over every triangle in index order (the first of equally near ones wins).
    int FindClosestTriangleBruteForce(const Simd<float, 4>& p, float& outDistanceSqr) const;
    // The pseudo-normal sign (+1 or -1) of p against the closest feature of the triangle; writes
    // the closest point's barycentric weights (4 floats) and the triangle's edge indices (first,
    // second and third half edge) when asked.
    float ComputeSign(const Simd<float, 4>& p, int triangle, float* outBarycentric, int* outEdges) const;

    const std::shared_ptr<const TriangularMesh>& GetMesh() const { return _mesh; }
    const HalfEdgeStructure& GetHalfEdges() const { return _halfEdges; }
    const BvhTree<Aabb>* GetBvh() const { return _bvh.get(); }
    Span<const NdArray<float, 3>> GetNodeCoordinates() const { return _nodeCoordinates; }
    Span<const NdArray<float, 3>> GetElementNormals() const { return _elementNormals; }
    const std::vector<NdArray<float, 3>>& GetNodeNormals() const { return _nodeNormals; }
    const std::vector<NdArray<float, 3>>& GetEdgeNormals() const { return _edgeNormals; }
    bool IsBuilt() const { return _isBuilt; }
    bool IsClosed() const { return _isClosed; }

private:
    void DropZeroAreaTriangles();
    void ComputeFeatureNormals();
    // Copies the corners of every leaf's triangles into blocks of eight lanes per coordinate, in
    // the tree's element order, for the eight-wide distance evaluation of the search.
    void PackLeaves();
    void ComputeNodeObbs();
    // Collapses the binary tree into nodes of up to eight children (three levels at a time) whose
    // bounds the search computes eight at once.
    void BuildWideNodes();
    int BuildWideNode(int binaryNode);
    // A collider that is never refitted keeps only what its queries read, each buffer at its size
    // (a robot link's collider is kept beside its grid for its thin parts' faces: the oriented
    // boxes and the growth of the packed buffers were a third of it).
    void ReleaseBuildBuffers();

    std::shared_ptr<const TriangularMesh> _mesh;
    HalfEdgeStructure _halfEdges;
    std::unique_ptr<BvhTree<Aabb>> _bvh;
    std::unique_ptr<TriangularMeshBvhObject<Aabb>> _bvhObject;
    Span<const NdArray<float, 3>> _nodeCoordinates;
    Span<const NdArray<float, 3>> _elementNormals;
    std::vector<NdArray<float, 3>> _nodeNormals;
    std::vector<NdArray<float, 3>> _edgeNormals;
    bool _isBuilt = false;
    bool _isClosed = false;
    Span<const NdArray<float, 3>> _displacements;
    std::vector<NdArray<float, 3>> _ownNodeCoordinates;
    std::vector<NdArray<float, 3>> _ownElementNormals;
    // Per leaf block: 9 x 8 floats (corner a x, y, z, corner b, corner c, lane by lane) and the
    // 8 triangle indices (-1 in unused lanes). _leafBlocks[node] is the first block of a leaf.
    std::vector<float, AlignedAllocator<float>> _packedCorners;
    std::vector<int> _packedTriangles;
    std::vector<int> _leafBlocks;
    // Oriented boxes of the small subtrees (a nearly flat patch of surface gives a thin box, a far
    // tighter bound than its axis-aligned box); halfExtents w < 0 where a node has none.
    std::vector<Obb> _nodeObbs;
    // Per wide node: for each of 8 lanes the child's box centre and half size (x, y, z each), its
    // oriented box (rotation rows, centre, half extents) and the child: a wide node index >= 0 or
    // -1 - (binary node of a packed leaf); unused lanes have no child (INT_MIN) and bound +inf.
    std::vector<float, AlignedAllocator<float>> _wideBounds;
    std::vector<int> _wideChildren;
    int _wideRoot = INT_MIN;
    int _numDroppedTriangles = 0;
};

// The point-contact query of one collider kind: for every point (in the points' frame; the
// collider sits at colliderToPoints) whose signed distance is at most the threshold, appends, in
// ascending point order, its index, its position in the collider's frame, its distance and its
// gradient. The outputs are empty on entry. outUnitGradients tells whether gradients are unit.
template <typename C>
void FindPointContactsT(Span<const NdArray<float, 3>> points, const C* collider, const ContactDetectionParams& params,
                        const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                        DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo, bool& outUnitGradients);

// One point at a time through the closest-triangle search; each search is given the previous
// point's triangle as a hint.
template <>
TARVO_CORE_API void
FindPointContactsT<MeshColliderBvh<Aabb>>(Span<const NdArray<float, 3>> points, const MeshColliderBvh<Aabb>* collider,
                                          const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                                          DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                                          SdfInfo& outSdfInfo, bool& outUnitGradients);

// The same, told which points are known to lie outside the mesh (outside[i] != 0, as a bound from
// a grid of its distances shows): such a point is in contact only with a triangle within the
// threshold, so its search looks no farther.
TARVO_CORE_API void FindMeshPointContactsOutside(Span<const NdArray<float, 3>> points, Span<const uint8_t> outside,
                                                 const MeshColliderBvh<Aabb>* collider,
                                                 const ContactDetectionParams& params,
                                                 const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                                                 DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                                 bool& outUnitGradients);

// Plane, sphere and oriented box: eight points per step. Gradients are unit (the plane's is its
// normal as stored); a point with a NaN coordinate is never in contact. The box is grown by the
// threshold along each of its axes, not rounded.
template <>
TARVO_CORE_API void FindPointContactsT<Plane>(Span<const NdArray<float, 3>> points, const Plane* collider,
                                              const ContactDetectionParams& params,
                                              const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                                              DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                              bool& outUnitGradients);
template <>
TARVO_CORE_API void FindPointContactsT<Sphere>(Span<const NdArray<float, 3>> points, const Sphere* collider,
                                               const ContactDetectionParams& params,
                                               const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                                               DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                               bool& outUnitGradients);
template <>
TARVO_CORE_API void FindPointContactsT<Obb>(Span<const NdArray<float, 3>> points, const Obb* collider,
                                            const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                                            DynamicArray<int>& outIndices,
                                            DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                            bool& outUnitGradients);

// A signed-distance collider evaluated through a point map: the map carries collider-frame points
// into the grid's frame. The shape must be a GridSdf.
struct MappedSdfCollider {
    const Sdf* shape = nullptr;
    const BaseMap* map = nullptr;
};

// The points (in the points' frame) that lie in boundingShape once carried into the collider
// frame, mapped through the collider's map. With outSdfInfo the mapped points are tested against
// the grid as FindPointContactsT does (indices refer to points; the Jacobian blocks and DOF lists,
// when asked, are compacted to one per contact); without it every mapped point is returned with
// no distance test. Gradients are never unit; outNumDofs receives the map's DOF count per point.
TARVO_CORE_API void FindPointContactsMapped(Span<const NdArray<float, 3>> points, const MappedSdfCollider* collider,
                                            const ContactDetectionParams& params,
                                            const TransformRT& colliderToPoints, const AnyShape& boundingShape,
                                            DynamicArray<int>& outIndices,
                                            DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo* outSdfInfo,
                                            bool& outUnitGradients, int* outNumDofs,
                                            DynamicArray<NdArray<Simd<float, 4>, 3>>* outJacobians,
                                            DynamicArray<ColliderJacDofs>* outJacDofs);

// FindPointContactsT over contiguous chunks of the points on the task scheduler; the result is
// that of one serial call. Chunks hold at least grainSize points (except when there is only one).
template <typename C>
void FindPointContactsParallel(Span<const NdArray<float, 3>> points, const C* collider,
                               const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                               DynamicArray<int>& outIndices, DynamicArray<NdArray<float, 3>>& outPositions,
                               SdfInfo& outSdfInfo, bool& outUnitGradients, int grainSize) {
    const int n = static_cast<int>(points.size());
    if (n == 0) {
        return;
    }
    if (grainSize >= n) {
        FindPointContactsT<C>(points, collider, params, colliderToPoints, outIndices, outPositions, outSdfInfo,
                              outUnitGradients);
        return;
    }
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int maxChunks = scheduler != nullptr ? 2 * scheduler->GetNumOtherThreads() + 2 : 2;
    const int chunks = std::min(maxChunks, std::max(n / grainSize, 1));
    const int chunkSize = n / chunks;

    struct ChunkOutputs {
        DynamicArray<int> indices;
        DynamicArray<NdArray<float, 3>> positions;
        SdfInfo info;
        bool flag = false;
    };
    std::vector<ChunkOutputs> extra(static_cast<size_t>(chunks - 1));
    ParallelForN("FindPointContactsT", chunks, 1, [&](int k) {
        const int begin = k * chunkSize;
        const int end = k == chunks - 1 ? n : begin + chunkSize;
        const Span<const NdArray<float, 3>> sub =
            points.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
        if (k == 0) {
            FindPointContactsT<C>(sub, collider, params, colliderToPoints, outIndices, outPositions, outSdfInfo,
                                  outUnitGradients);
        } else {
            ChunkOutputs& out = extra[static_cast<size_t>(k - 1)];
            FindPointContactsT<C>(sub, collider, params, colliderToPoints, out.indices, out.positions, out.info,
                                  out.flag);
        }
    });

    size_t total = outPositions.size();
    for (const ChunkOutputs& out : extra) {
        total += out.positions.size();
    }
    outIndices.Reserve(total);
    outPositions.Reserve(total);
    outSdfInfo.distances.Reserve(total);
    outSdfInfo.gradients.Reserve(total);
    for (int k = 1; k < chunks; ++k) {
        const ChunkOutputs& out = extra[static_cast<size_t>(k - 1)];
        if (outIndices.empty()) {
            outUnitGradients = out.flag;
        }
        const int offset = k * chunkSize;
        for (const int index : out.indices) {
            outIndices.push_back(index + offset);
        }
        for (const NdArray<float, 3>& p : out.positions) {
            outPositions.push_back(p);
        }
        for (const float d : out.info.distances) {
            outSdfInfo.distances.push_back(d);
        }
        for (const NdArray<float, 3>& g : out.info.gradients) {
            outSdfInfo.gradients.push_back(g);
        }
    }
}

} // namespace tarvo
