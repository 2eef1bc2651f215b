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
// rule sum to the reference area 1/2.
struct TriangleQuadraturePoint {
    double xi = 0.0;
    double eta = 0.0;
    double weight = 0.0;
};

// The symmetric triangle rules with positive weights, by point count: 1 (degree 1), 3 (degree 2),
// 6 (degree 4), 7 (degree 5), 12 (degree 6) and 16 (degree 8). Any other count gives an empty
// span.
Span<const TriangleQuadraturePoint> GetTriangleQuadratureRule(int numPoints);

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

// The tetrahedral, trace and segment records: declared here with their element index; their
// cached quadrature data come with the deformable actors that read them.
namespace tetrahedral {
template <int Order, int Q> struct Pk3DElement {
    static_assert(Order == 1, "Only linear tetrahedra exist");
    static constexpr int kNumQuadraturePoints = Q;
    int32_t elementIndex = 0;
};
template <typename Parent, int Q> struct Pk3DElementTrace {
    static constexpr int kNumQuadraturePoints = Q;
    int32_t elementIndex = 0;
    int32_t parentLocalFace = 0;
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
};
struct CFemSegmentDiscretization {
    SegmentDiscretizationVariant value;
};

// The sampled subsets of the volume elements and boundary faces, with their weights; filled by
// the boundary subsampling.
struct CActiveVolumeElements {
    DynamicArray<int32_t> elements;
    DynamicArray<float> weights;
};
struct CActiveBoundaryFaces {
    DynamicArray<int32_t> faces;
    DynamicArray<float> weights;
};
// The nodes that the active elements and faces touch; per-node consumers restrict their work to
// them when the component is present.
struct CActiveUniqueNodes {
    std::shared_ptr<const TetrahedralMesh> mesh;
    DynamicArray<int32_t> nodes;
};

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
