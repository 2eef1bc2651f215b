/*
 * Finds contacts between points and a collider, which is either a triangle mesh or a grid SDF
 * reached through a map. For a mesh, Build cleans the triangles, makes a binary tree, packs its
 * lower subtrees into blocks of eight triangles and folds the levels above into nodes of eight
 * children. Refit redoes the geometric part after the nodes move, keeping the triangles and their
 * numbering. A contact query moves each point into the collider's frame, finds the nearest
 * triangle, takes the sign from feature normals and then derives the gradient. The packed blocks,
 * wide nodes and normals are shared state that must match the current node coordinates, so they
 * are rebuilt together and in a fixed order.
 */
#include "tarvo_core/contact/contact_utils.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/tetrahedral_map.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

using V4 = Simd<float, 4>;

// Widens a point to four lanes with a zero in the last, so a four-lane dot product of two
// differences equals the three-component one.
V4 Point4(const NdArray<float, 3>& x) {
    return {x[0], x[1], x[2], 0.0f};
}

} // namespace

// Takes shared ownership of the mesh and does no other work. The tree, the normals and the packed
// data come from Build, which has to run before a search can find anything.
MeshColliderBvh<Aabb>::MeshColliderBvh(std::shared_ptr<const TriangularMesh> mesh) : _mesh(std::move(mesh)) {
    TARVO_ASSERT(_mesh != nullptr);
}

MeshColliderBvh<Aabb>::~MeshColliderBvh() = default;

// Recomputes node and edge normals from the current coordinates and element normals. _halfEdges,
// _nodeCoordinates and _elementNormals must be up to date first, which is why Build and Refit call
// this after setting them.
void MeshColliderBvh<Aabb>::ComputeFeatureNormals() {
    _nodeNormals.assign(static_cast<size_t>(_mesh->GetNumNodes()), NdArray<float, 3>{});
    // One output per edge of the half-edge structure (the mesh's own edge list has the same count).
    _edgeNormals.assign(std::max(_halfEdges.edges.size(), _mesh->GetEdges().size()), NdArray<float, 3>{});
    _mesh->ComputeNodeNormals(_nodeCoordinates, _elementNormals, Span<NdArray<float, 3>>(_nodeNormals));
    _mesh->ComputeEdgeNormals(_halfEdges, _elementNormals, Span<NdArray<float, 3>>(_edgeNormals));
}

namespace {

// Whether a triangle has no area to speak of: its doubled area is below single-precision rounding
// of its longest edge squared. Such a triangle has no direction of its own, and closest-point
// weights on it are meaningless.
bool IsZeroArea(const NdArray<float, 3>& a, const NdArray<float, 3>& b, const NdArray<float, 3>& c) {
    // The corners are floats, but the differences and products are formed in double, so rounding
    // here stays far below the single-precision limit used in the comparison.
    double e1[3], e2[3], e3[3];
    for (int k = 0; k < 3; ++k) {
        e1[k] = static_cast<double>(b[k]) - a[k];
        e2[k] = static_cast<double>(c[k]) - a[k];
        e3[k] = static_cast<double>(c[k]) - b[k];
    }
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const auto sqr = [](const double* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; };
    const double longest = std::max(sqr(e1), std::max(sqr(e2), sqr(e3)));
    // Example: corners (0,0,0), (1,0,0), (0,1e-8,0) have a doubled area of 1e-8 and a longest
    // squared edge of about 1, so 1e-8 is below 1.19e-7 and the triangle counts as having no area.
    // The negated comparison also returns true for coincident corners (0 > 0 is false) and for NaN
    // coordinates.
    return !(std::sqrt(sqr(n)) > 1.1920929e-7 * longest);
}

} // namespace

// Applies the same test as DropZeroAreaTriangles, so the result tells whether that step would
// leave any triangle. A mesh without triangles gives false.
bool HasNonZeroAreaTriangle(const TriangularMesh& mesh) {
    const std::vector<NdArray<float, 3>>& nodes = mesh.GetCoordinates();
    const Span<const NdArray<int, 3>> triangles = AsElements<3>(mesh.GetElementConnectivity());
    return std::any_of(triangles.begin(), triangles.end(), [&](const NdArray<int, 3>& t) {
        return !IsZeroArea(nodes[static_cast<size_t>(t[0])], nodes[static_cast<size_t>(t[1])],
                           nodes[static_cast<size_t>(t[2])]);
    });
}

// Removes triangles without area and closes the gaps in the numbering: if triangle 2 of five is
// dropped, the former triangle 3 becomes 2. Triangle indices returned by the searches refer to
// this reduced list, not to the mesh passed to the constructor.
void MeshColliderBvh<Aabb>::DropZeroAreaTriangles() {
    _numDroppedTriangles = 0;
    const std::vector<NdArray<float, 3>>& nodes = _mesh->GetCoordinates();
    const Span<const NdArray<int, 3>> triangles = AsElements<3>(_mesh->GetElementConnectivity());
    std::vector<NdArray<int, 3>> kept;
    kept.reserve(triangles.size());
    for (const NdArray<int, 3>& t : triangles) {
        if (IsZeroArea(nodes[static_cast<size_t>(t[0])], nodes[static_cast<size_t>(t[1])],
                       nodes[static_cast<size_t>(t[2])])) {
            ++_numDroppedTriangles;
        } else {
            kept.push_back(t);
        }
    }
    // The mesh is replaced only if something was dropped; otherwise the caller's shared mesh stays
    // in use. The references into the old mesh stay valid while the new one is constructed,
    // because _mesh is reassigned afterwards.
    if (_numDroppedTriangles > 0) {
        // The nodes stay as they are, so displacements for a refit keep their numbering.
        _mesh = std::make_shared<const TriangularMesh>(Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                       Span<const NdArray<int, 3>>(kept.data(), kept.size()));
    }
}

// Prepares everything the searches read. The order matters: the triangle list must be final before
// the half-edge structure, the coordinates and normals before the tree, and the tree before the
// packed leaves, oriented boxes and wide nodes. With allowRefitting the collider keeps its own
// copies of coordinates and normals that Refit can overwrite.
void MeshColliderBvh<Aabb>::Build(bool allowRefitting) {
    DropZeroAreaTriangles();
    _halfEdges = _mesh->GenerateHalfEdgeStructure();
    bool closed = IsMeshClosed(_halfEdges);
    // An open mesh may be open merely because neighbouring triangles use separate copies of the
    // same vertex, so merging close vertices can close it. Merging renumbers nodes, which would
    // break the match between nodes and the displacements of a refit, so it is skipped when
    // refitting is allowed.
    if (!allowRefitting && !closed) {
        ScopedError weldError;
        std::shared_ptr<TriangularMesh> welded = TriangularMeshFromClusteredVertices(
            _mesh->GetCoordinates(), AsElements<3>(_mesh->GetElementConnectivity()), 1e-6f, weldError);
        // If the merge gives no mesh, the unmerged one stays in use together with its half-edge
        // structure and its open status.
        if (welded != nullptr) {
            _mesh = std::move(welded);
            // The old half-edge structure indexes the vertices and triangles of the replaced mesh,
            // so it has to be regenerated before the closed test and the edge normals use it.
            _halfEdges = _mesh->GenerateHalfEdgeStructure();
            closed = IsMeshClosed(_halfEdges);
        }
    }
    _isClosed = closed;

    // The tree was built from a raw pointer to _bvhObject, so it is released before the object it
    // points to.
    _bvh.reset();
    _bvhObject.reset();
    _ownNodeCoordinates.clear();
    _ownElementNormals.clear();
    _displacements = {};
    // From here on the code reads geometry through the two spans, which hides whether it belongs
    // to the collider or to the mesh. Refit overwrites the collider's copies in place, so the
    // spans stay valid across refits.
    if (allowRefitting) {
        _ownNodeCoordinates = _mesh->GetCoordinates();
        _ownElementNormals = _mesh->GetElementNormals();
        _nodeCoordinates = Span<const NdArray<float, 3>>(_ownNodeCoordinates);
        _elementNormals = Span<const NdArray<float, 3>>(_ownElementNormals);
    } else {
        // These spans look straight into the mesh and stay valid because _mesh holds a share in
        // it.
        _nodeCoordinates = Span<const NdArray<float, 3>>(_mesh->GetCoordinates());
        _elementNormals = Span<const NdArray<float, 3>>(_mesh->GetElementNormals());
    }
    ComputeFeatureNormals();

    _bvhObject = std::make_unique<TriangularMeshBvhObject<Aabb>>(_mesh, _nodeCoordinates);
    // With no triangles left there is no tree. The steps below and the search test for a null _bvh
    // and produce empty results.
    if (_bvhObject->GetNumElements() > 0) {
        _bvh = std::make_unique<BvhTree<Aabb>>(_bvhObject.get(), BvhTreeParams{});
    }
    // BuildWideNodes reads _leafBlocks from PackLeaves to know where to stop, and _nodeObbs from
    // ComputeNodeObbs for the boxes, so it comes last.
    PackLeaves();
    ComputeNodeObbs();
    BuildWideNodes();
    if (!allowRefitting) {
        ReleaseBuildBuffers();
    }
    _isBuilt = true;
}

// Gives back memory once no refit can follow. Swapping with an empty vector releases the capacity,
// which clear() would keep.
void MeshColliderBvh<Aabb>::ReleaseBuildBuffers() {
    // The wide nodes hold the oriented boxes the search reads; only a refit rebuilds them from these.
    std::vector<Obb>().swap(_nodeObbs);
    // The leaves and wide nodes were packed by appending block after block.
    _packedCorners.shrink_to_fit();
    _packedTriangles.shrink_to_fit();
    _wideBounds.shrink_to_fit();
    _wideChildren.shrink_to_fit();
    _halfEdges.halfEdges.shrink_to_fit();
    _halfEdges.edges.shrink_to_fit();
    _halfEdges.vertexHalfEdges.shrink_to_fit();
    _halfEdges.faceHalfEdges.shrink_to_fit();
}

// Moves the collider to the mesh coordinates plus the given displacements, three floats per node
// in the node order of _mesh. The triangles do not change, so the half-edge structure and closed
// status are kept, while everything that depends on positions is recomputed.
void MeshColliderBvh<Aabb>::Refit(Span<const float> displacements, Error& error) {
    // An error set by an earlier step is passed through and the collider is left as it was.
    if (!error.IsOK()) {
        return;
    }
    // The collider's own coordinate copy exists only when Build ran with allowRefitting, so its
    // absence identifies a collider that cannot be refitted.
    if (_ownNodeCoordinates.empty()) {
        TARVO_SET_ERROR(error, "Trying to refit MeshCollider created with allowRefitting = false");
        return;
    }
    // For example, a mesh of 4 nodes needs 12 floats. Any other count would pair displacements
    // with the wrong nodes or run past an array.
    TARVO_ASSERT_MSG(displacements.size() == 3 * _nodeCoordinates.size(), "Size of displacements does not match mesh");
    // Views the flat x, y, z sequence as one triple per node without copying, which relies on
    // NdArray<float, 3> being three tightly packed floats. _displacements remains a view, so the
    // caller's buffer must live as long as that view is read.
    _displacements = Span<const NdArray<float, 3>>(reinterpret_cast<const NdArray<float, 3>*>(displacements.data()),
                                                   displacements.size() / 3);
    // Coordinates come first, then element normals computed from them, then the node and edge
    // normals, which are derived from the element normals.
    _mesh->ComputeNodeCoordinates(_displacements, Span<NdArray<float, 3>>(_ownNodeCoordinates));
    _mesh->ComputeElementNormals(Span<const NdArray<float, 3>>(_ownNodeCoordinates),
                                 Span<NdArray<float, 3>>(_ownElementNormals));
    ComputeFeatureNormals();
    // The tree boxes must enclose the moved triangles before the wide nodes copy them below; stale
    // boxes would make the search skip triangles that are now nearer.
    if (_bvh != nullptr) {
        _bvh->Refit();
    }
    PackLeaves();
    ComputeNodeObbs();
    BuildWideNodes();
}

namespace {

// Eight floats fill one AVX2 register. A packed leaf of 32 triangles therefore takes at most four
// blocks, and the scalar code uses the same layout so that both variants read the same data.
constexpr int kLanes = 8;
constexpr int kPackedLeafSize = 32;
// Largest number of triangles for which a node gets an oriented box. Nodes above it rely on their
// axis-aligned box, which keeps the cost of fitting bounded.
constexpr int kObbMaxSize = 512;

// Lower bound of the squared distance from p to an oriented box (0 inside).
inline float ObbLowerBoundSqr(const Obb& box, const V4& p) {
    const float dx = p[0] - box.transform.translation[0];
    const float dy = p[1] - box.transform.translation[1];
    const float dz = p[2] - box.transform.translation[2];
    const NdArray<V4, 3>& r = box.transform.rotation;
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float l = dx * r[0][k] + dy * r[1][k] + dz * r[2][k];
        const float e = std::fabs(l) - box.halfExtents[k];
        sum += e > 0.0f ? e * e : 0.0f;
    }
    return sum;
}
// Corners a, b, c (x, y, z each), the bounding sphere's centre (x, y, z) and radius, then the unit
// normal (x, y, z) and the plane offset n . a.
constexpr int kBlockFloats = 17 * kLanes;

// Lanes whose triangle may lie within sqrt(best) of p (bit per lane): neither the distance to its
// bounding sphere nor the distance to its plane (both lower bounds of the distance to the
// triangle) is certainly beyond the best.
int TriangleCandidates(const float* block, const V4& point, float best) {
#if defined(__AVX2__)
    const __m256 px = _mm256_set1_ps(point[0]);
    const __m256 py = _mm256_set1_ps(point[1]);
    const __m256 pz = _mm256_set1_ps(point[2]);
    const __m256 dx = _mm256_sub_ps(px, _mm256_load_ps(block + 9 * kLanes));
    const __m256 dy = _mm256_sub_ps(py, _mm256_load_ps(block + 10 * kLanes));
    const __m256 dz = _mm256_sub_ps(pz, _mm256_load_ps(block + 11 * kLanes));
    const __m256 length = _mm256_sqrt_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz)));
    // Distance from the point to the sphere's surface, negative inside. With the centre 5 away and
    // a radius of 1 the gap is 4; against a best squared distance of 4, 16 is larger and the
    // triangle is rejected without an exact test.
    const __m256 gap = _mm256_sub_ps(length, _mm256_load_ps(block + 12 * kLanes));
    const __m256 np = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(px, _mm256_load_ps(block + 13 * kLanes)),
                                                  _mm256_mul_ps(py, _mm256_load_ps(block + 14 * kLanes))),
                                    _mm256_mul_ps(pz, _mm256_load_ps(block + 15 * kLanes)));
    const __m256 offset = _mm256_load_ps(block + 16 * kLanes);
    // Clearing the top bit of a float gives its absolute value.
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // The plane distance less a margin for the rounding of n . p - w.
    const __m256 slack = _mm256_mul_ps(_mm256_set1_ps(1.0e-5f),
                                       _mm256_add_ps(_mm256_and_ps(np, absMask), _mm256_and_ps(offset, absMask)));
    const __m256 plane = _mm256_sub_ps(_mm256_and_ps(_mm256_sub_ps(np, offset), absMask), slack);
    // The operand order handles NaN: the AVX maximum returns its second operand when either one is
    // NaN. A NaN gap therefore yields the plane bound, and a NaN plane bound ends up as zero,
    // which rejects nothing.
    const __m256 bound = _mm256_max_ps(_mm256_max_ps(gap, plane), _mm256_setzero_ps());
    // A lane passes unless its bound is certainly beyond the best distance (NaN passes).
    const __m256 beyond = _mm256_cmp_ps(_mm256_mul_ps(bound, bound), _mm256_set1_ps(best + best * 1.0e-6f), _CMP_GT_OQ);
    // The comparison marks rejected lanes, so the bits are inverted and cut to eight. If lanes 0
    // and 3 are beyond the best, 0x09 becomes 0xf6.
    return ~_mm256_movemask_ps(beyond) & 0xff;
#else
    int mask = 0;
    for (int lane = 0; lane < kLanes; ++lane) {
        const auto at = [&](int row) { return block[row * kLanes + lane]; };
        const float dx = point[0] - at(9);
        const float dy = point[1] - at(10);
        const float dz = point[2] - at(11);
        const float gap = std::sqrt(dx * dx + dy * dy + dz * dz) - at(12);
        const float np = point[0] * at(13) + point[1] * at(14) + point[2] * at(15);
        const float plane = std::fabs(np - at(16)) - 1.0e-5f * (std::fabs(np) + std::fabs(at(16)));
        // Picks the plane bound if either value is NaN, and the next line turns a NaN into zero,
        // matching the vector variant.
        float bound = gap > plane ? gap : plane;
        bound = bound > 0.0f ? bound : 0.0f;
        // With an infinite best the right side is infinite as well, so each lane passes until a
        // first distance is known.
        if (!(bound * bound > best + best * 1.0e-6f)) {
            mask |= 1 << lane;
        }
    }
    return mask;
#endif
}

// Squared distances from p to the eight triangles of a packed block, with exactly the operations
// (and so the results) of ClosestPointOnTriangle; unused lanes hold copies of a real triangle.
void BlockDistancesSqr(const float* block, const V4& point, float* out) {
#if defined(__AVX2__)
    // For each lane this decides whether the point projects inside the triangle. If so the
    // distance to the plane is the answer; otherwise it is the smallest distance to the edges the
    // point lies outside of. Both cases are computed for all lanes and selected by mask, as lanes
    // cannot branch separately.
    const __m256 px = _mm256_set1_ps(point[0]);
    const __m256 py = _mm256_set1_ps(point[1]);
    const __m256 pz = _mm256_set1_ps(point[2]);
    const __m256 ax = _mm256_load_ps(block + 0 * kLanes), ay = _mm256_load_ps(block + 1 * kLanes),
                 az = _mm256_load_ps(block + 2 * kLanes);
    const __m256 bx = _mm256_load_ps(block + 3 * kLanes), by = _mm256_load_ps(block + 4 * kLanes),
                 bz = _mm256_load_ps(block + 5 * kLanes);
    const __m256 cx = _mm256_load_ps(block + 6 * kLanes), cy = _mm256_load_ps(block + 7 * kLanes),
                 cz = _mm256_load_ps(block + 8 * kLanes);
    const auto sub = [](__m256 a, __m256 b) { return _mm256_sub_ps(a, b); };
    const auto mul = [](__m256 a, __m256 b) { return _mm256_mul_ps(a, b); };
    const auto add = [](__m256 a, __m256 b) { return _mm256_add_ps(a, b); };
    const auto dot = [&](__m256 x0, __m256 y0, __m256 z0, __m256 x1, __m256 y1, __m256 z1) {
        return add(add(mul(x0, x1), mul(y0, y1)), mul(z0, z1));
    };
    // The edges run around the triangle as b - a, c - b and a - c. The direction matters for the
    // outside test and for the weight t in the edge lambda.
    const __m256 e0x = sub(bx, ax), e0y = sub(by, ay), e0z = sub(bz, az);
    const __m256 e1x = sub(cx, bx), e1y = sub(cy, by), e1z = sub(cz, bz);
    const __m256 e2x = sub(ax, cx), e2y = sub(ay, cy), e2z = sub(az, cz);
    // n = e0 x e1.
    const __m256 nx = sub(mul(e0y, e1z), mul(e0z, e1y));
    const __m256 ny = sub(mul(e0z, e1x), mul(e0x, e1z));
    const __m256 nz = sub(mul(e0x, e1y), mul(e0y, e1x));
    const __m256 pax = sub(px, ax), pay = sub(py, ay), paz = sub(pz, az);
    const __m256 pbx = sub(px, bx), pby = sub(py, by), pbz = sub(pz, bz);
    const __m256 pcx = sub(px, cx), pcy = sub(py, cy), pcz = sub(pz, cz);
    const __m256 zero = _mm256_setzero_ps();
    // The vector e x n lies in the triangle's plane and points away from the interior, whichever
    // way the triangle is wound. For a = (0,0,0), b = (1,0,0), c = (0,1,0), n is (0,0,1) and the
    // first edge gives (0,-1,0); the point (0.5,-1,0) then yields 1 > 0 and is outside that edge.
    const auto outside = [&](__m256 ex, __m256 ey, __m256 ez, __m256 qx, __m256 qy, __m256 qz) {
        // (q . (e x n)) > 0
        const __m256 cxv = sub(mul(ey, nz), mul(ez, ny));
        const __m256 cyv = sub(mul(ez, nx), mul(ex, nz));
        const __m256 czv = sub(mul(ex, ny), mul(ey, nx));
        return _mm256_cmp_ps(dot(qx, qy, qz, cxv, cyv, czv), zero, _CMP_GT_OQ);
    };
    const __m256 out0 = outside(e0x, e0y, e0z, pax, pay, paz);
    const __m256 out1 = outside(e1x, e1y, e1z, pbx, pby, pbz);
    const __m256 out2 = outside(e2x, e2y, e2z, pcx, pcy, pcz);

    // With a zero n the division below gives NaN and none of the outside tests passes, so the
    // lane's result is NaN. The search's comparisons are false for NaN and do not select such a
    // lane.
    const __m256 nLength = _mm256_sqrt_ps(dot(nx, ny, nz, nx, ny, nz));
    const __m256 s =
        dot(pax, pay, paz, _mm256_div_ps(nx, nLength), _mm256_div_ps(ny, nLength), _mm256_div_ps(nz, nLength));
    const __m256 face = mul(s, s);

    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 tiny = _mm256_set1_ps(1.17549435e-38f);
    // t is the weight of u, so t = 1 is the start of the edge and t = 0 its end. With u = (0,0,0),
    // v = (1,0,0), p = (0.25,1,0), t is 0.75, the nearest point is (0.25,0,0) and the squared
    // distance is 1. The lower limit on the divisor prevents a division by zero for an edge of no
    // length.
    const auto edge = [&](__m256 ux, __m256 uy, __m256 uz, __m256 vx, __m256 vy, __m256 vz, __m256 ex, __m256 ey,
                          __m256 ez) {
        // t = clamp((v - p) . e / max(e . e, tiny)), x = t u + (1 - t) v.
        __m256 t = _mm256_div_ps(dot(sub(vx, px), sub(vy, py), sub(vz, pz), ex, ey, ez),
                                 _mm256_max_ps(dot(ex, ey, ez, ex, ey, ez), tiny));
        t = _mm256_blendv_ps(t, zero, _mm256_cmp_ps(t, zero, _CMP_LT_OQ));
        t = _mm256_blendv_ps(t, one, _mm256_cmp_ps(t, one, _CMP_GT_OQ));
        const __m256 w = sub(one, t);
        const __m256 dx = sub(px, add(mul(t, ux), mul(w, vx)));
        const __m256 dy = sub(py, add(mul(t, uy), mul(w, vy)));
        const __m256 dz = sub(pz, add(mul(t, uz), mul(w, vz)));
        return dot(dx, dy, dz, dx, dy, dz);
    };
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    __m256 best = inf;
    // Lanes not outside this edge contribute infinity and so leave the minimum unchanged. Near a
    // corner a point can be outside two edges, and then the smaller of the two distances is kept.
    const auto take = [&](__m256 mask, __m256 d) {
        const __m256 candidate = _mm256_blendv_ps(inf, d, mask);
        best = _mm256_blendv_ps(best, candidate, _mm256_cmp_ps(candidate, best, _CMP_LT_OQ));
    };
    take(out0, edge(ax, ay, az, bx, by, bz, e0x, e0y, e0z));
    take(out1, edge(bx, by, bz, cx, cy, cz, e1x, e1y, e1z));
    take(out2, edge(cx, cy, cz, ax, ay, az, e2x, e2y, e2z));
    const __m256 anyOutside = _mm256_or_ps(_mm256_or_ps(out0, out1), out2);
    // Uses the plane distance where no edge test failed, and the edge minimum elsewhere. The store
    // is unaligned, so out may have any float alignment.
    _mm256_storeu_ps(out, _mm256_blendv_ps(face, best, anyOutside));
#else
    // Gathers each lane's corners back from the row layout: corner c starts at row 3 * c.
    for (int lane = 0; lane < kLanes; ++lane) {
        const auto corner = [&](int c) {
            return V4{block[(3 * c) * kLanes + lane], block[(3 * c + 1) * kLanes + lane],
                      block[(3 * c + 2) * kLanes + lane], 0.0f};
        };
        out[lane] = ClosestPointOnTriangle(point, corner(0), corner(1), corner(2), nullptr, nullptr);
    }
#endif
}

} // namespace

// Copies the triangles of the lower subtrees into blocks for the eight-lane tests and records each
// subtree's first block in _leafBlocks. It reads current coordinates, so it must run again after
// they change.
void MeshColliderBvh<Aabb>::PackLeaves() {
    _packedCorners.clear();
    _packedTriangles.clear();
    _leafBlocks.clear();
    if (_bvh == nullptr) {
        return;
    }
    const int* triangles = _mesh->GetElementConnectivity().data();
    const std::vector<int>& elements = _bvh->GetElementArray();
    // -1 marks a node that has no block of its own, which applies both to nodes above the packed
    // subtrees and to those inside them.
    _leafBlocks.assign(static_cast<size_t>(_bvh->GetNodeCount()), -1);
    // The search treats every subtree of at most kPackedLeafSize triangles as one leaf: its
    // triangles are contiguous in the element array, and testing a few more bounding spheres
    // eight at a time is cheaper than walking the last levels of the tree.
    std::vector<int> pending = {0};
    while (!pending.empty()) {
        const int nodeIndex = pending.back();
        pending.pop_back();
        const BvhTree<Aabb>::Node& node = _bvh->GetNode(nodeIndex);
        // A tree leaf is packed whatever its size, because it has no children to descend to.
        // Pushing right before left makes the left child come off the stack first, so blocks are
        // appended in element order.
        if (!node.isLeaf && node.elementsEnd - node.elementsBegin > kPackedLeafSize) {
            pending.push_back(node.right);
            pending.push_back(node.left);
            continue;
        }
        // Each block adds eight ids, so ids divided by eight is the number of the next block. A
        // subtree of 20 triangles takes three blocks and 24 ids, the last four being -1.
        _leafBlocks[static_cast<size_t>(nodeIndex)] = static_cast<int>(_packedTriangles.size() / kLanes);
        for (int first = node.elementsBegin; first < node.elementsEnd; first += kLanes) {
            const size_t base = _packedCorners.size();
            _packedCorners.resize(base + kBlockFloats);
            for (int lane = 0; lane < kLanes; ++lane) {
                // Lanes past the end repeat the last triangle, so the arithmetic works on valid
                // corners and a padding lane passes the candidate test just when that triangle
                // does. Its id of -1 marks it as unused.
                const int k = std::min(first + lane, node.elementsEnd - 1);
                const int t = elements[static_cast<size_t>(k)];
                _packedTriangles.push_back(first + lane < node.elementsEnd ? t : -1);
                const NdArray<float, 3>* corners[3];
                for (int c = 0; c < 3; ++c) {
                    corners[c] = &_nodeCoordinates[triangles[3 * static_cast<size_t>(t) + c]];
                    for (int axis = 0; axis < 3; ++axis) {
                        _packedCorners[base + static_cast<size_t>((3 * c + axis) * kLanes + lane)] =
                            (*corners[c])[axis];
                    }
                }
                // Bounding sphere about the centroid, in double and widened so that rounding in the
                // test cannot make it exclude a point of the triangle.
                double centre[3];
                double radius = 0.0;
                for (int axis = 0; axis < 3; ++axis) {
                    centre[axis] =
                        (static_cast<double>((*corners[0])[axis]) + (*corners[1])[axis] + (*corners[2])[axis]) / 3.0;
                }
                // The radius is the distance from the centroid to the farthest corner. Since a
                // triangle is the convex hull of its corners, the sphere covers all of it.
                for (int c = 0; c < 3; ++c) {
                    double r2 = 0.0;
                    for (int axis = 0; axis < 3; ++axis) {
                        const double d = (*corners[c])[axis] - centre[axis];
                        r2 += d * d;
                    }
                    radius = std::max(radius, std::sqrt(r2));
                }
                // Rounding the centre to float shifts it by an amount proportional to its
                // coordinates, so the margin has to grow with the distance from the origin as well
                // as with the radius.
                double scale = 0.0;
                for (int axis = 0; axis < 3; ++axis) {
                    scale = std::max(scale, std::fabs(centre[axis]));
                    _packedCorners[base + static_cast<size_t>((9 + axis) * kLanes + lane)] =
                        static_cast<float>(centre[axis]);
                }
                // Example: with a largest centre coordinate of 100 and a radius of 1, the stored
                // radius is 1.00001 + 0.000101 = 1.000111.
                _packedCorners[base + static_cast<size_t>(12 * kLanes + lane)] =
                    static_cast<float>(radius * (1.0 + 1e-5) + (scale + radius) * 1e-6);
                // Unit normal and plane offset; a degenerate triangle gets a zero normal, whose plane
                // bound (0 minus a margin) rejects nothing.
                double e1[3], e2[3];
                for (int axis = 0; axis < 3; ++axis) {
                    e1[axis] = static_cast<double>((*corners[1])[axis]) - (*corners[0])[axis];
                    e2[axis] = static_cast<double>((*corners[2])[axis]) - (*corners[0])[axis];
                }
                double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
                const double nLength = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                double offset = 0.0;
                for (int axis = 0; axis < 3; ++axis) {
                    // The same guard covers a non-finite length, so no NaN from the division gets
                    // into the block. The offset then stays zero for finite corners.
                    n[axis] = nLength > 0.0 && std::isfinite(nLength) ? n[axis] / nLength : 0.0;
                    offset += n[axis] * (*corners[0])[axis];
                }
                for (int axis = 0; axis < 3; ++axis) {
                    _packedCorners[base + static_cast<size_t>((13 + axis) * kLanes + lane)] =
                        static_cast<float>(n[axis]);
                }
                _packedCorners[base + static_cast<size_t>(16 * kLanes + lane)] = static_cast<float>(offset);
            }
        }
    }
}

// Fits an oriented box to the triangles of each small enough node. Long thin patches that lie
// diagonally get a much tighter bound from it than from the axis-aligned box.
void MeshColliderBvh<Aabb>::ComputeNodeObbs() {
    _nodeObbs.assign(_bvh != nullptr ? static_cast<size_t>(_bvh->GetNodeCount()) : 0, Obb{});
    if (_bvh == nullptr) {
        return;
    }
    const int* triangles = _mesh->GetElementConnectivity().data();
    const std::vector<int>& elements = _bvh->GetElementArray();
    // This runs on every refit: each chunk gathers its nodes' corners into one buffer of the
    // largest size a node can need.
    ParallelForRange("NodeObbs", 0, _bvh->GetNodeCount(), 256, INT_MAX, [&](int chunkBegin, int chunkEnd) {
        // The buffer belongs to one chunk and each node writes its own entry of _nodeObbs, so
        // chunks running in parallel share no data they write.
        std::vector<NdArray<float, 3>> corners;
        corners.reserve(3 * kObbMaxSize);
        for (int nodeIndex = chunkBegin; nodeIndex < chunkEnd; ++nodeIndex) {
            const BvhTree<Aabb>::Node& node = _bvh->GetNode(nodeIndex);
            Obb& box = _nodeObbs[static_cast<size_t>(nodeIndex)];
            // The fourth half extent serves as a flag: negative means there is no usable box, zero
            // means there is one. Setting it first covers nodes that are skipped below.
            box.halfExtents[3] = -1.0f;
            if (node.elementsEnd - node.elementsBegin > kObbMaxSize) {
                continue;
            }
            corners.clear();
            for (int k = node.elementsBegin; k < node.elementsEnd; ++k) {
                const int* tri = triangles + 3 * static_cast<size_t>(elements[static_cast<size_t>(k)]);
                for (int c = 0; c < 3; ++c) {
                    corners.push_back(_nodeCoordinates[tri[c]]);
                }
            }
            // This assignment replaces the whole box including the flag, which is why the flag is
            // set again at the end.
            box = CalcObb(Span<const NdArray<float, 3>>(corners));
            // Widened by more than the rounding of the box and of the bound computed against it.
            float size = 0.0f;
            // size is the farthest any face lies from the origin, measured along a single axis
            // plus extent. With size 10 each half extent grows by 4e-5.
            for (int k = 0; k < 3; ++k) {
                size = std::max(size, std::fabs(box.transform.translation[k]) + box.halfExtents[k]);
            }
            bool finite = std::isfinite(size);
            for (int k = 0; k < 3; ++k) {
                box.halfExtents[k] += size * 4.0e-6f;
                finite = finite && std::isfinite(box.halfExtents[k]);
            }
            // Non-finite coordinates would make the bound meaningless and could hide triangles, so
            // such a box is marked unusable and the axis-aligned box decides alone.
            box.halfExtents[3] = finite ? 0.0f : -1.0f;
        }
    });
}

// Floats per wide node: box centre and half size (6 x 8), oriented box rotation (9 x 8), centre
// (3 x 8) and half extents (3 x 8).
constexpr int kWideFloats = 21 * kLanes;

// Folds the binary tree into nodes of eight children, so one call of WideBoundsSqr tests eight
// boxes. _leafBlocks and _nodeObbs must already describe the current tree.
void MeshColliderBvh<Aabb>::BuildWideNodes() {
    _wideBounds.clear();
    _wideChildren.clear();
    _wideRoot = INT_MIN;
    if (_bvh == nullptr) {
        return;
    }
    // A packed root needs no wide node. It is stored as -1, which is the code for binary node 0 as
    // a leaf.
    _wideRoot = _leafBlocks[0] >= 0 ? -1 : BuildWideNode(0);
}

// Requires an internal node above the packed subtrees. Creates one wide node, then its descendants
// recursively, and returns its index in units of eight children.
int MeshColliderBvh<Aabb>::BuildWideNode(int binaryNode) {
    // Up to eight descendants: keep opening the largest internal one. A fixed array, as this runs
    // for every wide node on every refit.
    int entries[kLanes] = {_bvh->GetNode(binaryNode).left, _bvh->GetNode(binaryNode).right};
    int numEntries = 2;
    for (;;) {
        // Opening the child with the most triangles splits the big subtrees first. Packed subtrees
        // are left closed, since the search tests their blocks directly.
        int open = -1;
        int openSize = 0;
        for (int k = 0; k < numEntries; ++k) {
            const BvhTree<Aabb>::Node& node = _bvh->GetNode(entries[k]);
            const int size = node.elementsEnd - node.elementsBegin;
            if (_leafBlocks[static_cast<size_t>(entries[k])] < 0 && size > openSize) {
                open = k;
                openSize = size;
            }
        }
        // Opening replaces one entry by two, so the node must have room for one more. The loop
        // also ends when only packed subtrees remain.
        if (open < 0 || numEntries + 1 > kLanes) {
            break;
        }
        const BvhTree<Aabb>::Node& node = _bvh->GetNode(entries[open]);
        // Makes room for the second child while keeping the left-to-right order: opening B in {A,
        // B, C} moves C one place up and gives {A, B.left, B.right, C}.
        std::copy_backward(entries + open + 1, entries + numEntries, entries + numEntries + 1);
        entries[open] = node.left;
        entries[open + 1] = node.right;
        ++numEntries;
    }
    // The slots are reserved before any recursion, so this node's index stays fixed while its
    // descendants are appended behind it. Children start as INT_MIN, which marks an empty lane.
    const int index = static_cast<int>(_wideChildren.size() / kLanes);
    _wideChildren.resize(_wideChildren.size() + kLanes, INT_MIN);
    _wideBounds.resize(_wideBounds.size() + kWideFloats, 0.0f);
    for (int lane = 0; lane < kLanes; ++lane) {
        // This pointer is used only until the recursion below, which enlarges _wideBounds and may
        // move its storage. The boxes of all lanes are therefore written in a loop of their own.
        float* bounds = _wideBounds.data() + static_cast<size_t>(index) * kWideFloats;
        const auto set = [&](int row, float value) { bounds[row * kLanes + lane] = value; };
        if (lane >= numEntries) {
            // No child: a box that nothing comes near.
            for (int k = 0; k < 3; ++k) {
                set(k, 0.0f);
                set(3 + k, -std::numeric_limits<float>::infinity());
            }
            for (int k = 6; k < 21; ++k) {
                set(k, 0.0f);
            }
            continue;
        }
        const int entry = entries[lane];
        const Aabb& box = _bvh->GetNode(entry).bv;
        for (int k = 0; k < 3; ++k) {
            set(k, (box.min[k] + box.max[k]) * 0.5f);
            set(3 + k, (box.max[k] - box.min[k]) * 0.5f);
        }
        const Obb& obb = _nodeObbs[static_cast<size_t>(entry)];
        // Without a usable box, the identity rotation and infinite half extents make the oriented
        // bound zero for finite points, so the axis-aligned bound decides without a special case
        // in the search.
        const bool hasObb = obb.halfExtents[3] >= 0.0f;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                set(6 + 3 * r + c, hasObb ? obb.transform.rotation[r][c] : (r == c ? 1.0f : 0.0f));
            }
            set(15 + r, hasObb ? obb.transform.translation[r] : 0.0f);
            set(18 + r, hasObb ? obb.halfExtents[r] : std::numeric_limits<float>::infinity());
        }
    }
    for (int lane = 0; lane < numEntries; ++lane) {
        const int entry = entries[lane];
        // A leaf child is encoded as -1 - entry, so node 0 becomes -1 and node 7 becomes -8, and
        // the same formula decodes it. Non-negative values are wide node indices.
        const int child = _leafBlocks[static_cast<size_t>(entry)] >= 0 ? -1 - entry : BuildWideNode(entry);
        // The array is indexed afresh after the recursive call has returned, because that call may
        // have reallocated it.
        _wideChildren[static_cast<size_t>(index) * kLanes + static_cast<size_t>(lane)] = child;
    }
    return index;
}

namespace {

// Lower bounds of the squared distance from p to the eight children of a wide node: the larger of
// the box bound (negative inside) and the oriented-box bound (0 inside).
void WideBoundsSqr(const float* bounds, const V4& point, float* out) {
#if defined(__AVX2__)
    const __m256 p[3] = {_mm256_set1_ps(point[0]), _mm256_set1_ps(point[1]), _mm256_set1_ps(point[2])};
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum = zero;
    __m256 largest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    for (int k = 0; k < 3; ++k) {
        // Signed distance to the pair of box faces across axis k: positive beyond them, negative
        // between them. For an empty lane the half size is minus infinity, so the distance is
        // infinite.
        const __m256 e = _mm256_sub_ps(_mm256_and_ps(_mm256_sub_ps(p[k], _mm256_load_ps(bounds + k * kLanes)), absMask),
                                       _mm256_load_ps(bounds + (3 + k) * kLanes));
        const __m256 o = _mm256_max_ps(e, zero);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(o, o));
        largest = _mm256_max_ps(e, largest);
    }
    const __m256 inside = _mm256_min_ps(largest, zero);
    // Outside, the sum is the squared distance: a point at (5,0,0) and a box of half size 2 at the
    // origin give e = (3,-2,-2) and a bound of 9. Inside, the sum is zero and the squared depth to
    // the nearest face is subtracted, so half sizes of 2 and an offset of 0.5 along x give -2.25.
    const __m256 boxBound = _mm256_sub_ps(sum, _mm256_mul_ps(inside, inside));
    const __m256 d[3] = {_mm256_sub_ps(p[0], _mm256_load_ps(bounds + 15 * kLanes)),
                         _mm256_sub_ps(p[1], _mm256_load_ps(bounds + 16 * kLanes)),
                         _mm256_sub_ps(p[2], _mm256_load_ps(bounds + 17 * kLanes))};
    __m256 obbSum = zero;
    for (int k = 0; k < 3; ++k) {
        // Expresses the offset in the box's axes by multiplying with column k of the rotation.
        // Rows 6 to 14 hold the matrix row by row, so one column is found at rows 6 + k, 9 + k and
        // 12 + k.
        const __m256 l = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(d[0], _mm256_load_ps(bounds + (6 + k) * kLanes)),
                                                     _mm256_mul_ps(d[1], _mm256_load_ps(bounds + (9 + k) * kLanes))),
                                       _mm256_mul_ps(d[2], _mm256_load_ps(bounds + (12 + k) * kLanes)));
        const __m256 e =
            _mm256_max_ps(_mm256_sub_ps(_mm256_and_ps(l, absMask), _mm256_load_ps(bounds + (18 + k) * kLanes)), zero);
        obbSum = _mm256_add_ps(obbSum, _mm256_mul_ps(e, e));
    }
    // Both values are lower bounds for the same triangles, so the larger one is a valid bound too
    // and prunes more.
    _mm256_storeu_ps(out, _mm256_max_ps(boxBound, obbSum));
#else
    for (int lane = 0; lane < kLanes; ++lane) {
        const auto at = [&](int row) { return bounds[row * kLanes + lane]; };
        float sum = 0.0f;
        float largest = -std::numeric_limits<float>::infinity();
        for (int k = 0; k < 3; ++k) {
            const float e = std::fabs(point[k] - at(k)) - at(3 + k);
            const float o = e > 0.0f ? e : 0.0f;
            sum += o * o;
            largest = e > largest ? e : largest;
        }
        const float inside = largest < 0.0f ? largest : 0.0f;
        const float boxBound = sum - inside * inside;
        const float d[3] = {point[0] - at(15), point[1] - at(16), point[2] - at(17)};
        float obbSum = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const float l = d[0] * at(6 + k) + d[1] * at(9 + k) + d[2] * at(12 + k);
            float e = std::fabs(l) - at(18 + k);
            e = e > 0.0f ? e : 0.0f;
            obbSum += e * e;
        }
        out[lane] = obbSum > boxBound ? obbSum : boxBound;
    }
#endif
}

} // namespace

// An infinite radius places no limit on the distance, so the nearest triangle is returned, or -1
// when there is no tree.
int MeshColliderBvh<Aabb>::FindClosestTriangle(const V4& p, int hint, float& outDistanceSqr) const {
    return FindClosestTriangleWithin(p, hint, std::numeric_limits<float>::infinity(), outDistanceSqr);
}

// Finds the nearest triangle whose squared distance is at most withinSqr. Returns -1 and an
// infinite distance if there is none. The hint affects speed but not which triangle is nearest; if
// positive, it must be a valid triangle index.
int MeshColliderBvh<Aabb>::FindClosestTriangleWithin(const V4& p, int hint, float withinSqr,
                                                     float& outDistanceSqr) const {
    outDistanceSqr = std::numeric_limits<float>::infinity();
    if (_bvh == nullptr) {
        return -1;
    }
    const int* triangles = _mesh->GetElementConnectivity().data();
    const NdArray<float, 3>* nodes = _nodeCoordinates.data();
    const auto distance = [&](int t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        return ClosestPointOnTriangle(p, Point4(nodes[tri[0]]), Point4(nodes[tri[1]]), Point4(nodes[tri[2]]), nullptr,
                                      nullptr);
    };
    // The tree's rule among equally near triangles: triangle 0 first, then the element order; the
    // search starts from the hint (or triangle 0) and ranks triangle 0 as position -1.
    int bestIndex = hint > 0 ? hint : 0;
    // Position in the element array decides between equally near triangles, which makes the result
    // independent of the order in which subtrees are visited.
    int bestPosition = bestIndex == 0 ? -1 : _bvh->GetElementPosition(bestIndex);
    // Starting from a real distance lets pruning work from the first node. If neighbouring points
    // are queried in turn, the previous answer is usually a close start.
    float best = distance(bestIndex);
    // A radius inside the hint's distance prunes from the start, and the first triangle within it
    // replaces the hint whatever its position: the nearest triangle is found all the same.
    if (withinSqr < best) {
        // The radius acts as a best without a triangle. As the position is INT_MAX, a triangle
        // lying exactly at the radius still wins the tie and is accepted.
        best = withinSqr;
        bestIndex = -1;
        bestPosition = INT_MAX;
    }
    // Subtrees whose bound is above the best by more than rounding are skipped; a bound equal to
    // the best is still searched for the order among equally near triangles.
    const auto prunes = [&](float bound) { return !(bound <= best + best * 1.0e-6f); };

    alignas(32) float distances[kLanes];
    const auto searchLeaf = [&](int binaryNode) {
        const BvhTree<Aabb>::Node& node = _bvh->GetNode(binaryNode);
        const int count = node.elementsEnd - node.elementsBegin;
        const int firstBlock = _leafBlocks[static_cast<size_t>(binaryNode)];
        for (int b = 0; b * kLanes < count; ++b) {
            const size_t block = static_cast<size_t>(firstBlock + b);
            const float* data = _packedCorners.data() + block * kBlockFloats;
            // A block is skipped only when none of its lanes can compete. If one can, all eight
            // distances are computed, as that costs the same.
            if (TriangleCandidates(data, p, best) == 0) {
                continue;
            }
            BlockDistancesSqr(data, p, distances);
            const int* ids = _packedTriangles.data() + block * kLanes;
            // The count ends the loop before the padding lanes, whose id is -1.
            for (int lane = 0; lane < kLanes && b * kLanes + lane < count; ++lane) {
                const float d = distances[lane];
                // Lanes follow the element array, so a leaf starting at 40 has its block 1, lane 3
                // at position 51. Triangle 0 ranks before all others wherever it is stored.
                const int position = ids[lane] == 0 ? -1 : node.elementsBegin + b * kLanes + lane;
                if (d < best || (d == best && position < bestPosition)) {
                    best = d;
                    bestIndex = ids[lane];
                    bestPosition = position;
                }
            }
        }
    };
    // The whole tree is one packed leaf: -1 decodes to binary node 0, and no stack is needed.
    if (_wideRoot < 0) {
        searchLeaf(-1 - _wideRoot);
        outDistanceSqr = bestIndex < 0 ? std::numeric_limits<float>::infinity() : best;
        return bestIndex;
    }

    struct Entry {
        int child;
        float bound;
    };
    // Each wide node pushes at most 8 entries and the tree is at most maxDepth deep.
    Entry stack[8 * 64];
    int top = 0;
    // The bound of minus infinity ensures that the root is opened.
    stack[top++] = {_wideRoot, -std::numeric_limits<float>::infinity()};
    alignas(32) float bounds[kLanes];
    while (top > 0) {
        const Entry entry = stack[--top];
        // The bound was tested when the entry was pushed, but best may have shrunk since then, so
        // the test is repeated.
        if (prunes(entry.bound)) {
            continue;
        }
        if (entry.child < 0) {
            searchLeaf(-1 - entry.child);
            continue;
        }
        const size_t wide = static_cast<size_t>(entry.child);
        WideBoundsSqr(_wideBounds.data() + wide * kWideFloats, p, bounds);
        const int* children = _wideChildren.data() + wide * kLanes;
        // Push the children that may hold a nearer triangle, farthest first, so the nearest is
        // searched next.
        Entry pending[kLanes];
        int count = 0;
        for (int lane = 0; lane < kLanes; ++lane) {
            // The explicit test for an empty lane is needed because its infinite bound is not
            // pruned while best is still infinite.
            if (children[lane] != INT_MIN && !prunes(bounds[lane])) {
                Entry e{children[lane], bounds[lane]};
                int k = count++;
                // Insertion sort by descending bound: bounds 9, 1, 4 become 9, 4, 1. The last one
                // pushed is popped first, so the child with bound 1 is searched next.
                while (k > 0 && pending[k - 1].bound < e.bound) {
                    pending[k] = pending[k - 1];
                    --k;
                }
                pending[k] = e;
            }
        }
        TARVO_ASSERT(top + count <= 8 * 64);
        for (int k = 0; k < count; ++k) {
            stack[top++] = pending[k];
        }
    }
    outDistanceSqr = bestIndex < 0 ? std::numeric_limits<float>::infinity() : best;
    return bestIndex;
}

// Tests every triangle without using the tree. Among equally near triangles the lowest index wins,
// whereas the tree search ranks by element position after triangle 0.
int MeshColliderBvh<Aabb>::FindClosestTriangleBruteForce(const V4& p, float& outDistanceSqr) const {
    const int* triangles = _mesh->GetElementConnectivity().data();
    const int numTriangles = _mesh->GetNumElements();
    int closest = -1;
    float best = std::numeric_limits<float>::infinity();
    for (int t = 0; t < numTriangles; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        const float d = ClosestPointOnTriangle(p, Point4(_nodeCoordinates[tri[0]]), Point4(_nodeCoordinates[tri[1]]),
                                               Point4(_nodeCoordinates[tri[2]]), nullptr, nullptr);
        if (d < best) {
            best = d;
            closest = t;
        }
    }
    outDistanceSqr = best;
    return closest;
}

// Returns the sign computed for p relative to the given triangle, which should be the nearest one.
// Normals of the nodes and edges are passed along because the nearest point may lie on a border,
// where the face normal alone can give the wrong side.
float MeshColliderBvh<Aabb>::ComputeSign(const V4& p, int triangle, float* outBarycentric, int* outEdges) const {
    const int* tri = _mesh->GetElementConnectivity().data() + 3 * static_cast<size_t>(triangle);
    TriangleFeatureNormals normals;
    // Walks the three half-edges of the face. The caller reads edge k as the one joining corners k
    // and k + 1, so the walk has to start at the half-edge between corners 0 and 1.
    int h = _halfEdges.faceHalfEdges[static_cast<size_t>(triangle)];
    for (int k = 0; k < 3; ++k) {
        normals.vertexNormals[k] = Point4(_nodeNormals[static_cast<size_t>(tri[k])]);
        const int edge = _halfEdges.halfEdges[static_cast<size_t>(h)].edge;
        normals.edgeNormals[k] = Point4(_edgeNormals[static_cast<size_t>(edge)]);
        if (outEdges != nullptr) {
            outEdges[k] = edge;
        }
        h = _halfEdges.halfEdges[static_cast<size_t>(h)].next;
    }
    // Asks ClosestPointOnTriangle to fill in the sign. The weights go to a local array when the
    // caller does not want them.
    normals.computeSign = true;
    normals.sign = 1.0f;
    float barycentric[4];
    ClosestPointOnTriangle(p, Point4(_nodeCoordinates[tri[0]]), Point4(_nodeCoordinates[tri[1]]),
                           Point4(_nodeCoordinates[tri[2]]), &normals,
                           outBarycentric != nullptr ? outBarycentric : barycentric);
    return normals.sign;
}

namespace {

// The mesh query; where `outside` is given, a point it marks searches only within the threshold.
void FindMeshPointContacts(Span<const NdArray<float, 3>> points, const uint8_t* outside,
                           const MeshColliderBvh<Aabb>* collider, const ContactDetectionParams& params,
                           const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                           DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo, bool& outUnitGradients) {
    // Set before the early return so that the caller gets a defined value for an empty point list
    // too.
    outUnitGradients = true;
    const int count = static_cast<int>(points.size());
    if (count < 1) {
        return;
    }
    const TriangularMesh& mesh = *collider->GetMesh();
    // Coordinates are taken from the collider rather than from the mesh, since after a refit the
    // mesh still holds the undeformed ones.
    const Span<const NdArray<float, 3>> nodes = collider->GetNodeCoordinates();
    const int* triangles = mesh.GetElementConnectivity().data();
    const std::vector<NdArray<float, 3>>& nodeNormals = collider->GetNodeNormals();
    const std::vector<NdArray<float, 3>>& edgeNormals = collider->GetEdgeNormals();
    const Span<const NdArray<float, 3>> elementNormals = collider->GetElementNormals();
    // The conjugate of a unit quaternion is its inverse, so it rotates from the points' frame back
    // into the collider's.
    const Quaternion toCollider = colliderToPoints.rotation.Conjugate();
    // The threshold, squared, and a little beyond it for rounding.
    const float within = std::max(params.threshold, 0.0f) * (1.0f + 1e-4f);
    // A negative threshold was clamped to zero first; squaring -0.1 directly would have searched a
    // radius of 0.1. The exact comparison with the threshold follows later, so the slight excess
    // here adds no contacts.
    const float withinSqr = within * within;

    int previous = -1;
    for (int i = 0; i < count; ++i) {
        // p_C = R^T (p - t).
        const NdArray<float, 3>& pi = points[i];
        const NdArray<float, 3> pc =
            toCollider.Rotate({pi[0] - colliderToPoints.translation[0], pi[1] - colliderToPoints.translation[1],
                               pi[2] - colliderToPoints.translation[2]});
        const V4 p = Point4(pc);

        float d2 = std::numeric_limits<float>::infinity();
        int closest = -1;
        // The exhaustive search ignores the outside marks and has no distance limit.
        if (!params.useBvh) {
            closest = collider->FindClosestTriangleBruteForce(p, d2);
        } else if (outside != nullptr && outside[i] != 0) {
            // Outside, a point is in contact only with a triangle within the threshold, and where
            // one is, it is the nearest.
            closest = collider->FindClosestTriangleWithin(p, previous, withinSqr, d2);
            if (closest < 0) {
                continue;
            }
        } else {
            closest = collider->FindClosestTriangle(p, previous, d2);
        }
        if (closest < 0) {
            continue;
        }
        // Becomes the hint for the next point. Points without a result leave the earlier hint in
        // place.
        previous = closest;

        float b[4];
        int edges[3];
        const float sign = collider->ComputeSign(p, closest, b, edges);
        const float distance = sign * std::sqrt(d2);
        // Inside points have negative distances and pass however deep they are, if the threshold
        // is not negative. The negated form also drops a NaN distance.
        if (!(distance <= params.threshold)) {
            continue;
        }

        const int* tri = triangles + 3 * static_cast<size_t>(closest);
        NdArray<float, 3> g{};
        // Away from the surface the gradient is the direction from the nearest point to p times
        // the sign. A point 0.1 below a face pointing up has diff (0,0,-0.1) and sign -1, which
        // gives (0,0,1), so the gradient points outwards on both sides.
        if (std::fabs(distance) >= 1e-5f) {
            const NdArray<float, 3>& v0 = nodes[tri[0]];
            const NdArray<float, 3>& v1 = nodes[tri[1]];
            const NdArray<float, 3>& v2 = nodes[tri[2]];
            NdArray<float, 3> diff;
            for (int k = 0; k < 3; ++k) {
                diff[k] = pc[k] - (b[0] * v0[k] + b[1] * v1[k] + b[2] * v2[k]);
            }
            const float length = std::sqrt(diff[0] * diff[0] + diff[1] * diff[1] + diff[2] * diff[2]) + 1.17549435e-38f;
            for (int k = 0; k < 3; ++k) {
                g[k] = sign * diff[k] / length;
            }
        } else {
            // So close to the surface the difference is mostly rounding, so a stored normal is
            // used instead. The weights above eps choose it: three mean the face, two the edge
            // between those corners, one the node.
            constexpr float eps = 1e-5f;
            if (b[0] > eps && b[1] > eps && b[2] > eps) {
                g = elementNormals[static_cast<size_t>(closest)];
            } else if (b[0] > eps && b[1] > eps) {
                g = edgeNormals[static_cast<size_t>(edges[0])];
            } else if (b[1] > eps && b[2] > eps) {
                g = edgeNormals[static_cast<size_t>(edges[1])];
            } else if (b[0] > eps && b[2] > eps) {
                // The third edge closes the loop from corner 2 to corner 0, so it belongs to
                // weights 0 and 2.
                g = edgeNormals[static_cast<size_t>(edges[2])];
            } else if (b[0] > eps) {
                g = nodeNormals[static_cast<size_t>(tri[0])];
            } else if (b[1] > eps) {
                g = nodeNormals[static_cast<size_t>(tri[1])];
            } else if (b[2] > eps) {
                g = nodeNormals[static_cast<size_t>(tri[2])];
            } else {
                // No usable weight (a triangle too thin for its closest-point weights): its own
                // normal still points away from the surface.
                g = elementNormals[static_cast<size_t>(closest)];
            }
        }
        // One entry goes into each of the four arrays per contact, so the same position in them
        // describes the same contact. Positions are in the collider's frame.
        outIndices.push_back(i);
        outPositions.push_back(pc);
        outSdfInfo.distances.push_back(distance);
        outSdfInfo.gradients.push_back(g);
    }
}

} // namespace

template <>
void FindPointContactsT<MeshColliderBvh<Aabb>>(Span<const NdArray<float, 3>> points,
                                               const MeshColliderBvh<Aabb>* collider,
                                               const ContactDetectionParams& params,
                                               const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                                               DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                               bool& outUnitGradients) {
    // Passes no outside marks, so each point gets a search without a distance limit and deep
    // penetrations are found.
    FindMeshPointContacts(points, nullptr, collider, params, colliderToPoints, outIndices, outPositions, outSdfInfo,
                          outUnitGradients);
}

// Variant for callers who already know which points are outside the collider. A nonzero mark
// limits that point's search to the threshold, so it must not be set for points inside: with a
// threshold of 0.01, a point 0.5 deep would find no triangle and its contact would be lost.
void FindMeshPointContactsOutside(Span<const NdArray<float, 3>> points, Span<const uint8_t> outside,
                                  const MeshColliderBvh<Aabb>* collider, const ContactDetectionParams& params,
                                  const TransformRT& colliderToPoints, DynamicArray<int>& outIndices,
                                  DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo& outSdfInfo,
                                  bool& outUnitGradients) {
    TARVO_ASSERT(outside.size() == points.size());
    FindMeshPointContacts(points, outside.data(), collider, params, colliderToPoints, outIndices, outPositions,
                          outSdfInfo, outUnitGradients);
}

void FindPointContactsMapped(Span<const NdArray<float, 3>> points, const MappedSdfCollider* collider,
                             const ContactDetectionParams& params, const TransformRT& colliderToPoints,
                             const AnyShape& boundingShape, DynamicArray<int>& outIndices,
                             DynamicArray<NdArray<float, 3>>& outPositions, SdfInfo* outSdfInfo,
                             bool& outUnitGradients, int* outNumDofs,
                             DynamicArray<NdArray<Simd<float, 4>, 3>>* outJacobians,
                             DynamicArray<ColliderJacDofs>* outJacDofs) {
    const size_t n = points.size();
    DynamicArray<NdArray<float, 3>> inCollider;
    DynamicArray<int> inShape;
    inCollider.Resize(n);
    inShape.Resize(n);
    // Discards points outside the bounding shape before the costly mapping. The m points that
    // remain fill the front of both arrays, with their original indices in inShape.
    const int m = FindPointsInAnyShape(boundingShape, points, colliderToPoints.Inverse(),
                                       Span<NdArray<float, 3>>(inCollider), Span<int>(inShape));
    const Span<const NdArray<float, 3>> candidates(inCollider.data(), static_cast<size_t>(m));
    const Span<const int> candidateIds(inShape.data(), static_cast<size_t>(m));

    // Without a request for distances, the mapped points and their ids are the result, and no SDF
    // is evaluated.
    if (outSdfInfo == nullptr) {
        collider->map->MapPoints(candidates, candidateIds, nullptr, outPositions, outIndices, outJacobians,
                                 outJacDofs);
    } else {
        DynamicArray<NdArray<float, 3>> mapped;
        DynamicArray<int> mappedIds;
        collider->map->MapPoints(candidates, candidateIds, nullptr, mapped, mappedIds, outJacobians, outJacDofs);
        TARVO_ASSERT(collider->shape);
        const GridSdf* gridSdf =
            collider->shape != nullptr ? dynamic_cast<const GridSdf*>(collider->shape) : nullptr;
        if (collider->shape != nullptr) {
            TARVO_ASSERT_MSG(gridSdf, "Only grid SDF is supported.");
        }
        if (gridSdf != nullptr) {
            // The points have already been brought into the collider's frame and mapped, so a
            // default transform is passed instead of colliderToPoints.
            gridSdf->FindPointContacts(Span<const NdArray<float, 3>>(mapped), TransformRT{}, params, outIndices,
                                       outPositions, *outSdfInfo, outUnitGradients);
            // The contacts are numbered by position in mapped, so they have to be translated
            // through mappedIds: with ids {4, 9, 12}, a contact at position 2 belongs to point 12.
            // The Jacobian arrays are handed over too, as they were filled for the mapped points
            // and not just for the contacts.
            BaseMap::ReindexResult(Span<const int>(mappedIds), Span<int>(outIndices), outJacobians, outJacDofs);
        }
    }
    // Overrides what the grid query reported: the map can stretch space, so callers must not rely
    // on gradients of length one.
    outUnitGradients = false;
    if (outNumDofs != nullptr) {
        *outNumDofs = collider->map->_numDofsPerPoint;
    }
}

} // namespace tarvo
