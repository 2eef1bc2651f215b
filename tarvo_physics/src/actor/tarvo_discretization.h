#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/simplicial_mesh.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_core/utils/mesh_embedding.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_rod_params.h"

// The finite-element vocabulary the actor kinds share: linear elements with fixed quadrature, one
// array of element records per actor (FemDiscretization), the variants through which an actor
// picks its boundary, surface or segment quadrature at run time, and the mesh, map and sparsity
// components that sit beside them on an actor entity. None of these components is reflected or
// captured: they are rebuilt from the actor's shape.
namespace tarvo {

// ---- quadrature

// One point of a rule on the reference triangle (0,0), (1,0), (0,1): its reference coordinates
// (xi, eta), i.e. the barycentric weights of corners 1 and 2, and its weight. The weights of a
// rule sum to the reference area 1/2. The values are single-precision numbers (held exactly).
struct TriangleQuadraturePoint {
    double xi = 0.0;
    double eta = 0.0;
    double weight = 0.0;
};

// The symmetric triangle rules with positive weights, by point count: 1 (degree 1), 3 (degree 2),
// 6 (degree 4), 7 (degree 5), 12 (degree 6) and 16 (degree 8). Any other count gives an empty
// span.
Span<const TriangleQuadraturePoint> GetTriangleQuadratureRule(int numPoints);

// The point's barycentric coordinates (l0, l1, l2) in single precision: l1 = xi, l2 = eta and
// l0 = 1 - (l1 + l2), the sum taken first.
NdArray<float, 3> GetBarycentricCoordinates(const TriangleQuadraturePoint& point);

// The symmetric 4-point rule of the reference tetrahedron (volume 1/6): barycentric (a, b, b, b)
// and its permutations, each of weight 1/24. Entries: reference coordinates (xi, eta, zeta) and
// weight.
Span<const NdArray<float, 4>> GetTetrahedronQuadratureRule(int numPoints);

// Quadrature points per element of each boundary element type (1, 3, 6, 7, 12, 16); 0 for a
// value outside the enumeration.
int GetNumQuadraturePoints(ActorBoundaryElementType type);

// ---- element records

namespace triangular {

// A linear triangle with Q quadrature points. Built once from a mesh and read-only afterwards;
// the views point into the mesh, which the actor keeps alive beside the records.
template <int Order, int Q> struct Pk2DElement {
    static_assert(Order == 1, "Only linear triangles exist");
    static constexpr int kNumNodes = 3;
    static constexpr int kNumQuadraturePoints = Q;
    static constexpr int kNumQuadPoints = Q;

    Pk2DElement() = default;
    // Triangle `index` of the mesh whose node positions and flat connectivity (three node ids per
    // triangle) are given.
    Pk2DElement(int32_t index, Span<const NdArray<float, 3>> nodes, Span<const int> connectivity);

    int32_t elementIndex = 0;
    Span<const NdArray<float, 3>> nodes;
    Span<const int> connectivity;
    NdArray<NdArray<float, 3>, 3> corners{};
    // e1 = x1 - x0, e2 = x2 - x0.
    NdArray<float, 3> e1{};
    NdArray<float, 3> e2{};
    // (e1 x e2) / |e1 x e2|; zero for a degenerate triangle, which has no direction to give.
    NdArray<float, 3> normal{};
    // |e1 x e2| and half of it.
    float length = 0.0f;
    float area = 0.0f;
    // Per quadrature point: its position and its share of the face area (the rule weight times
    // |e1 x e2|, so the shares sum to the area).
    NdArray<NdArray<float, 3>, Q> quadraturePositions{};
    NdArray<float, Q> quadratureWeights{};
};

} // namespace triangular

namespace tetrahedral {

// A linear tetrahedron with Q = 1 (the centroid, weight 1/6) or Q = 4 quadrature points. Shape
// functions on the reference tetrahedron: N0 = 1 - xi - eta - zeta, N1 = xi, N2 = eta, N3 = zeta.
// Built once from a mesh and read-only afterwards; the views point into the mesh, which the actor
// keeps alive beside the records.
template <int Order, int Q> struct Pk3DElement {
    static_assert(Order == 1, "Only linear tetrahedra exist");
    static_assert(Q == 1 || Q == 4, "Tetrahedra have one or four quadrature points");
    static constexpr int kNumNodes = 4;
    static constexpr int kNumQuadraturePoints = Q;

    Pk3DElement() = default;
    // Tetrahedron `index` of the given node positions and tetrahedra.
    Pk3DElement(int32_t index, Span<const NdArray<float, 3>> nodes, Span<const NdArray<int, 4>> tetrahedra);

    int32_t elementIndex = 0;
    Span<const NdArray<float, 3>> nodes;
    Span<const NdArray<int, 4>> tetrahedra;
    // The corner positions in the tetrahedron's node order.
    NdArray<NdArray<float, 3>, 4> corners{};
    // Per quadrature point: reference coordinates, rule weight, the four shape values and the
    // point's rest position sum_a N_a x_a.
    NdArray<NdArray<float, 3>, Q> referencePoints{};
    NdArray<float, Q> ruleWeights{};
    NdArray<NdArray<float, 4>, Q> shapeValues{};
    NdArray<NdArray<float, 3>, Q> quadraturePositions{};
    // The reference gradients of N_a (the same at every point of a linear element).
    NdArray<NdArray<float, 3>, 4> referenceGradients{};
    // J = sum_a x_a (grad_xi N_a)^T, row-major (its columns are x1 - x0, x2 - x0, x3 - x0), its
    // inverse and determinant. A degenerate tetrahedron (det J = 0, which the tetrahedral mesh
    // refuses) keeps a zero inverse and zero gradients instead of dividing by zero.
    NdArray<NdArray<float, 3>, 3> jacobian{};
    NdArray<NdArray<float, 3>, 3> inverseJacobian{};
    float determinant = 0.0f;
    // grad_X N_a = J^-T grad_xi N_a: the gradients in the body's rest coordinates.
    NdArray<NdArray<float, 3>, 4> shapeGradients{};
    // Per point det J x rule weight; for Q = 1 the element's signed volume.
    NdArray<float, Q> weights{};
    // The signed volume det J / 6 (negative for an inverted tetrahedron).
    float measure = 0.0f;
};

// The trace of a linear tetrahedron on one of its faces, with the face rule of Q points. Local
// faces follow TetrahedralMesh::kFaceNodes; the shape values at a face point with barycentric
// coordinates (l0, l1, l2) are (l0, l1, l2, 0), (l0, l1, 0, l2), (l0, 0, l1, l2) and
// (0, l1, l2, l0) on faces 0 to 3 (the faces opposite nodes 3, 2, 1 and 0).
template <typename Parent, int Q> struct Pk3DElementTrace {
    static constexpr int kNumNodes = 4;
    static constexpr int kNumQuadraturePoints = Q;
    static constexpr int kNumQuadPoints = Q;

    Pk3DElementTrace() = default;
    // Face `localFace` of the parent volume element; `index` is the face's boundary index. The
    // parent record must outlive the trace (both live in the actor's discretizations).
    Pk3DElementTrace(int32_t index, const Parent& parentElement, int32_t localFace);

    int32_t GetParentElementIndex() const { return parent->elementIndex; }

    int32_t elementIndex = 0;
    const Parent* parent = nullptr;
    int32_t parentLocalFace = 0;
    // The face's three nodes (mesh node ids) in the local face's order.
    NdArray<int, 3> faceNodes{};
    NdArray<NdArray<float, 3>, 4> corners{};
    // Per face point: its reference coordinates in the parent, the parent's shape values there,
    // its position, its rule weight scaled to the reference face, the outward unit normal and
    // the area weight |det J J^-T n_ref| w (they sum to the face area).
    NdArray<NdArray<float, 3>, Q> referencePoints{};
    NdArray<NdArray<float, 4>, Q> shapeValues{};
    NdArray<NdArray<float, 3>, Q> quadraturePositions{};
    NdArray<float, Q> ruleWeights{};
    NdArray<NdArray<float, 3>, Q> normals{};
    NdArray<float, Q> weights{};
    // The parent's reference gradients, inverse Jacobian and determinant (constant on the face).
    NdArray<NdArray<float, 3>, 4> referenceGradients{};
    NdArray<NdArray<float, 3>, 3> inverseJacobian{};
    float determinant = 0.0f;
};

} // namespace tetrahedral

namespace segment {

// The Gauss-Legendre rule of Q points on a segment: per point the first node's linear shape value
// (the second node's is 1 minus it) and the point's weight on [0, 1].
template <int Q> struct GaussRule;
template <> struct GaussRule<1> {
    static constexpr float firstNodeShape[1] = {0.5f};
    static constexpr float weights[1] = {1.0f};
};
template <> struct GaussRule<2> {
    // (1 + 1/sqrt 3) / 2
    static constexpr float firstNodeShape[2] = {0.78867513459481287f, 1.0f - 0.78867513459481287f};
    static constexpr float weights[2] = {0.5f, 0.5f};
};
template <> struct GaussRule<3> {
    // (1 + sqrt(3/5)) / 2
    static constexpr float firstNodeShape[3] = {0.88729833462074169f, 0.5f, 1.0f - 0.88729833462074169f};
    static constexpr float weights[3] = {5.0f / 18.0f, 4.0f / 9.0f, 5.0f / 18.0f};
};

// A linear segment of a polyline with Q Gauss points, built from the polyline's rest node
// positions: segment e joins node e and node (e + 1) mod numNodes. The node view points into the
// polyline, which the actor keeps alive beside the records.
template <int Order, int Q> struct Pk1DElement {
    static_assert(Order == 1, "Only linear segments exist");
    static constexpr int kNumNodes = 2;
    static constexpr int kNumQuadraturePoints = Q;

    Pk1DElement() = default;
    Pk1DElement(int32_t index, Span<const NdArray<float, 3>> nodePositions);

    int32_t elementIndex = 0;
    Span<const NdArray<float, 3>> nodes;
    // The node count again, the modulus of the second node.
    int32_t numNodes = 0;
    NdArray<float, 3> p0{};
    NdArray<float, 3> p1{};
    NdArray<NdArray<float, 3>, Q> quadraturePositions{};
    // Per point: p1 - p0 (not normalised) and its length.
    NdArray<NdArray<float, 3>, Q> tangents{};
    NdArray<float, Q> lengths{};
    // Per point: the rule weight times the length, so a segment's weights sum to its length.
    NdArray<float, Q> quadratureWeights{};
};

} // namespace segment

// One record per mesh element, element i built from mesh element i.
template <typename Element> struct FemDiscretization {
    using ElementType = Element;
    std::vector<Element> femElements;
};

template <int Q> using TraceElement = tetrahedral::Pk3DElementTrace<tetrahedral::Pk3DElement<1, 1>, Q>;

// ---- discretization components

// The pivot about which a reduced-order actor's rigid motion is applied, in the reference frame.
struct CMeshPivot {
    NdArray<float, 3> value{};
};
struct CSimplicialMesh {
    std::shared_ptr<const SimplicialMesh> mesh;
};
struct CTetrahedralMesh {
    std::shared_ptr<const TetrahedralMesh> mesh;
};
struct CTriangularMesh {
    std::shared_ptr<const TriangularMesh> mesh;
};
// The actor's boundary surface.
struct CSurfaceMesh {
    CSurfaceMesh() = default;
    explicit CSurfaceMesh(std::shared_ptr<const TriangularMesh> surface);
    std::shared_ptr<const TriangularMesh> mesh;
};
// The mesh drawn for the actor, and the map from simulation to visual nodes (empty for rigid and
// static actors, which never deform it).
struct CVisualMesh {
    CVisualMesh() = default;
    CVisualMesh(std::shared_ptr<const TriangularMesh> visual, std::shared_ptr<const MeshEmbedding> visualEmbedding);
    std::shared_ptr<const TriangularMesh> mesh;
    std::shared_ptr<const MeshEmbedding> embedding;
};
// Per element of the volume, boundary and contact discretizations: its global DOF indices.
struct CLocal2GlobalMap {
    Local2GlobalMap value;
};
struct CBoundaryLocal2GlobalMap {
    Local2GlobalMap value;
};
struct CContactLocal2GlobalMap {
    Local2GlobalMap value;
};
// The pattern of the actor's assembled operator, and of the reduced operator of the kinds that
// use one.
struct CFullSparsityPattern {
    OwningGraph value;
};
struct CReducedSparsityPattern {
    OwningGraph value;
};

// The boundary traces and surface triangles with the quadrature the actor's boundary element type
// chose: the alternative index is the type's value.
using BoundaryDiscretizationVariant =
    std::variant<FemDiscretization<TraceElement<1>>, FemDiscretization<TraceElement<3>>,
                 FemDiscretization<TraceElement<6>>, FemDiscretization<TraceElement<7>>,
                 FemDiscretization<TraceElement<12>>, FemDiscretization<TraceElement<16>>>;
using SurfaceDiscretizationVariant =
    std::variant<FemDiscretization<triangular::Pk2DElement<1, 1>>, FemDiscretization<triangular::Pk2DElement<1, 3>>,
                 FemDiscretization<triangular::Pk2DElement<1, 6>>, FemDiscretization<triangular::Pk2DElement<1, 7>>,
                 FemDiscretization<triangular::Pk2DElement<1, 12>>,
                 FemDiscretization<triangular::Pk2DElement<1, 16>>>;
using SegmentDiscretizationVariant =
    std::variant<FemDiscretization<segment::Pk1DElement<1, 1>>, FemDiscretization<segment::Pk1DElement<1, 2>>,
                 FemDiscretization<segment::Pk1DElement<1, 3>>>;

struct CFemBoundaryDiscretization {
    BoundaryDiscretizationVariant value;
};
struct CFemSurfaceDiscretization {
    SurfaceDiscretizationVariant value;
};
// The surface's geometry and quadrature choice without element records: views of the mesh's
// node positions and triangles (three node ids each), and the element type.
struct CFemSurfaceDiscretizationLite {
    Span<const NdArray<float, 3>> nodes;
    Span<const int> connectivity;
    int32_t numTriangles = 0;
    ActorBoundaryElementType elementType = ActorBoundaryElementType::P1Q1;
    // The samples after the quadrature points (a rigid body's corner samples), in order: the face
    // each lies on and its barycentric weights there.
    std::vector<int32_t> extraSampleFaces;
    std::vector<NdArray<float, 3>> extraSampleWeights;
};
struct CFemSegmentDiscretization {
    SegmentDiscretizationVariant value;
};

// The sampled subsets of the volume elements and boundary faces, with their weights: an integral
// over the whole mesh is approximated by the weighted sum over the active entities. Built once at
// actor set-up (tarvo_discretization_functions.h), read-only afterwards.
struct CActiveVolumeElements {
    std::shared_ptr<const TetrahedralMesh> mesh;
    // The active elements in the order given.
    DynamicArray<int32_t> elements;
    // Their nodes, in order of first appearance.
    DynamicArray<int32_t> uniqueNodes;
    // Per mesh element: 1 for the active ones.
    DynamicArray<uint8_t> flags;
    // Per mesh element: its weight, 0 for inactive ones.
    DynamicArray<float> weights;
};

struct CActiveBoundaryFaces {
    // The volume mesh whose boundary the faces are, or empty for a plain triangle surface (rigid
    // actors and articulated skins).
    std::shared_ptr<const TetrahedralMesh> _interiorMesh;
    // The triangles that are the faces.
    std::shared_ptr<const TriangularMesh> _boundaryMesh;
    // Quadrature points per face, the Q of the face element type.
    int32_t _numQuadPerFace = 0;
    // The active faces in the order given.
    DynamicArray<int32_t> _activeFaces;
    // Per face: 1 for the active ones.
    DynamicArray<uint8_t> _activeFaceFlags;
    // Per face: its weight, 0 for inactive ones.
    DynamicArray<float> _weights;
    // The nodes of the volume elements adjacent to the active faces (ascending element, then
    // connectivity order), and those elements ascending; both empty for a plain surface.
    DynamicArray<int32_t> _activeNodes;
    DynamicArray<int32_t> _activeVolumeElements;

    // Replaces the active faces of the given face elements (traces of _interiorMesh's volume
    // elements, or the triangles of a plain surface): the list and flags, the adjacent volume
    // elements and their nodes, then the weights (the given ones in list order, or with none the
    // total measure over the active measure for every active face). The face type must have
    // _numQuadPerFace points.
    template <typename BoundaryFaceT>
    void SetActiveFaces(Span<const BoundaryFaceT> faces, Span<const int32_t> activeFaces, Span<const float> weights);
    // The adjacent volume elements' nodes; asserts that the faces have an interior mesh.
    Span<const int32_t> GetActiveNodes() const;
};

// The nodes that the active elements and faces touch; per-node consumers restrict their work to
// them when the component is present.
struct CActiveUniqueNodes {
    std::shared_ptr<const TetrahedralMesh> mesh;
    DynamicArray<int32_t> nodes;
};

// One linear tetrahedron per tetrahedron of the mesh, in mesh order.
template <int Q> FemDiscretization<tetrahedral::Pk3DElement<1, Q>> MakeTetrahedralDiscretization(const TetrahedralMesh& mesh);

// One trace per boundary face of the mesh, in the order of its boundary mesh's triangles, over the
// mesh's one-point volume elements (which must outlive it), with the quadrature of the type. A
// type outside the enumeration is an assertion ("Invalid boundary element type."); where the
// handler lets execution go on, the one-point traces are made.
CFemBoundaryDiscretization MakeBoundaryDiscretization(ActorBoundaryElementType type, const TetrahedralMesh& mesh,
                                                      const FemDiscretization<tetrahedral::Pk3DElement<1, 1>>& volume);

// The surface triangles with the quadrature of the type, one element per triangle in mesh order.
// A type outside the enumeration is an assertion ("Invalid surface element type."); where the
// handler lets execution go on, the one-point discretization is made.
CFemSurfaceDiscretization MakeSurfaceDiscretization(ActorBoundaryElementType type, const TriangularMesh& mesh);
// The view form. For a type outside the enumeration (same assertion), an empty view of type 0.
CFemSurfaceDiscretizationLite MakeSurfaceDiscretizationLite(ActorBoundaryElementType type,
                                                            const TriangularMesh& mesh);

// One segment per polyline element (E = N - 1 open, N closed) with the quadrature of the type, the
// variant's alternative being the type's value. A type outside the enumeration is an assertion
// ("Invalid segment element type."); where the handler lets execution go on, the one-point
// discretization is made.
CFemSegmentDiscretization MakeSegmentDiscretization(SegmentElementType type, Span<const NdArray<float, 3>> nodes,
                                                    bool isClosedLoop);

// Calls fn(position, normal, weight) for every quadrature point, faces in order and each face's
// points in order.
template <typename Fn> void ForEachQuadraturePoint(const CFemSurfaceDiscretization& discretization, Fn&& fn) {
    std::visit(
        [&](const auto& fem) {
            for (const auto& element : fem.femElements) {
                for (int q = 0; q < element.kNumQuadraturePoints; ++q) {
                    fn(element.quadraturePositions[q], element.normal, element.quadratureWeights[q]);
                }
            }
        },
        discretization.value);
}

// The quadrature points of all the elements of a boundary, surface or segment discretization: the
// contact samples of an actor that samples it.
template <typename Discretization> int CountQuadraturePoints(const Discretization& discretization) {
    return std::visit(
        [](const auto& fem) {
            using Element = typename std::decay_t<decltype(fem)>::ElementType;
            return static_cast<int>(fem.femElements.size()) * Element::kNumQuadraturePoints;
        },
        discretization.value);
}

// Number of faces and of points per face of a surface discretization.
int GetNumElements(const CFemSurfaceDiscretization& discretization);
int GetNumQuadraturePointsPerElement(const CFemSurfaceDiscretization& discretization);

namespace discretization {

// Registers the 35 discretization components, none with a description: CMeshPivot,
// CSimplicialMesh, CTetrahedralMesh, CTriangularMesh, CSurfaceMesh, CVisualMesh, the three
// local-to-global maps, the two sparsity patterns, the tetrahedral and trace discretizations and
// CFemBoundaryDiscretization, the triangle discretizations with CFemSurfaceDiscretization and
// CFemSurfaceDiscretizationLite, the segment discretizations with CFemSegmentDiscretization, and
// the active volume elements, boundary faces and unique nodes. Once per registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace discretization
} // namespace tarvo
