#pragma once

#include <memory>

#include "tarvo_core/contact/collider_jac_dofs.h"
#include "tarvo_core/export.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// A map of points into a deforming body.
class TARVO_CORE_API BaseMap {
public:
    virtual ~BaseMap();

    // Moves the map to a new configuration: displacements from the rest state, three floats
    // per node in node order.
    virtual void UpdateMap(Span<const float> displacements) = 0;

    // For the points that lie in the mapped body: appends (after resizing every output to the
    // number of mapped points) the mapped point, the id of the point it came from (ascending in
    // input order) and, when asked, the matrix from current-space to mapped-space offsets and the
    // point's Jacobian. pointTree, when given, must have been built over exactly these points.
    virtual void MapPoints(Span<const NdArray<float, 3>> points, Span<const int> pointIds,
                           const BvhTree<Aabb>* pointTree, DynamicArray<NdArray<float, 3>>& outPoints,
                           DynamicArray<int>& outIds, DynamicArray<NdArray<Simd<float, 4>, 3>>* outMatrices,
                           DynamicArray<ColliderJacDofs>* outJacobians) const = 0;

    // Turns the result list of a query over mapped points (outIndices: strictly ascending indices
    // of mapped points) into indices of the input points through indices (one per mapped point),
    // and compacts the optional per-mapped-point arrays to one entry per result.
    static void ReindexResult(Span<const int> indices, Span<int> outIndices,
                              DynamicArray<NdArray<Simd<float, 4>, 3>>* jacobians,
                              DynamicArray<ColliderJacDofs>* jacobianDofs);

    // The number of degrees of freedom one mapped point depends on.
    int _numDofsPerPoint = 0;
};

// Locates points in the tetrahedra of a deforming mesh. Each update recomputes, per tetrahedron,
// the inverse of its current edge matrix C = [x0 - x3 | x1 - x3 | x2 - x3] and R C^-1 (R the
// same matrix at rest), so that locating a point never inverts: its barycentric weights are
// C^-1 (p - x3), its rest position x3(rest) + R (l0, l1, l2), and R C^-1 carries current-space
// offsets into rest space. 3x3 matrices are three columns of four floats (w lanes unused).
class TARVO_CORE_API TetrahedralMap : public BaseMap {
public:
    struct MappedPoint {
        NdArray<float, 3> restPosition;
        NdArray<float, 4> weights; // barycentric (l0, l1, l2, l3)
    };

    explicit TetrahedralMap(const std::shared_ptr<const TetrahedralMesh>& mesh);
    ~TetrahedralMap() override;

    // Current positions = rest positions + displacements (never accumulated). The span must
    // hold three floats per node.
    void UpdateMap(Span<const float> displacements) override;

    // Candidate pairs come from intersecting the tetrahedron tree with a point tree (a temporary
    // one over the points inside the body's box when none is given); each point is reported once.
    // The Jacobian gets blocks 0 to 3 (weight times identity) and dof indices 0 to 11. With an
    // outside reach, a point in no tetrahedron but within the reach of the body maps through its
    // closest tetrahedron, extended linearly (some weights negative).
    void MapPoints(Span<const NdArray<float, 3>> points, Span<const int> pointIds, const BvhTree<Aabb>* pointTree,
                   DynamicArray<NdArray<float, 3>>& outPoints, DynamicArray<int>& outIds,
                   DynamicArray<NdArray<Simd<float, 4>, 3>>* outMatrices,
                   DynamicArray<ColliderJacDofs>* outJacobians) const override;

    // The point test for one (tetrahedron, point) pair of the current configuration: false when
    // any barycentric weight is negative or not a number (outside, or a flat tetrahedron).
    bool MapPointInTetrahedron(int tetrahedron, const NdArray<float, 3>& point, MappedPoint& out) const;

    // How far outside the body points still map (0, the default: only points inside map). A
    // collider that seeks contacts before they touch maps the band around its surface this way, so
    // a point above the surface gets a rest position above the rest surface.
    void SetOutsideReach(float distance) { _outsideReach = distance; }
    float GetOutsideReach() const { return _outsideReach; }

    const std::shared_ptr<const TetrahedralMesh>& GetMesh() const { return _mesh; }
    const DynamicArray<NdArray<float, 3>>& GetRestCoordinates() const { return _restCoordinates; }
    const DynamicArray<NdArray<float, 3>>& GetCurrentCoordinates() const { return _currentCoordinates; }
    const DynamicArray<NdArray<Simd<float, 4>, 3>>& GetRestEdgeMatrices() const { return _restEdgeMatrices; }
    const DynamicArray<NdArray<Simd<float, 4>, 3>>& GetCurrentInverseEdgeMatrices() const {
        return _currentInverseEdgeMatrices;
    }
    const DynamicArray<NdArray<Simd<float, 4>, 3>>& GetRestFromCurrent() const { return _restFromCurrent; }
    const DynamicArray<Simd<float, 4>>& GetRestReferenceNodes() const { return _restReferenceNodes; }
    const DynamicArray<Simd<float, 4>>& GetCurrentReferenceNodes() const { return _currentReferenceNodes; }

    // The tetrahedron tree over the current positions.
    const BvhTree<Aabb>& GetTree() const { return *_bvh; }

private:
    // Reference node, C^-1 and R C^-1 of every tetrahedron from the current positions.
    void UpdateCurrentMatrices();
    // Weights and rest position of a point in one tetrahedron's linear extension, inside or not.
    MappedPoint ExtendTetrahedron(int tetrahedron, const NdArray<float, 3>& point) const;

    std::shared_ptr<const TetrahedralMesh> _mesh;
    std::unique_ptr<TetrahedralMeshBvhObject<Aabb>> _bvhObject;
    std::unique_ptr<BvhTree<Aabb>> _bvh;
    DynamicArray<NdArray<float, 3>> _restCoordinates;
    DynamicArray<NdArray<float, 3>> _currentCoordinates;
    DynamicArray<NdArray<Simd<float, 4>, 3>> _restEdgeMatrices;
    DynamicArray<NdArray<Simd<float, 4>, 3>> _currentInverseEdgeMatrices;
    DynamicArray<NdArray<Simd<float, 4>, 3>> _restFromCurrent;
    DynamicArray<Simd<float, 4>> _restReferenceNodes;
    DynamicArray<Simd<float, 4>> _currentReferenceNodes;
    float _outsideReach = 0.0f;
};

} // namespace tarvo
