/*
 * Builds a triangle surface mesh with edges, boundary, normals, areas and centroid, and derives
 * node and edge normals, half-edge links and bending stencils from it. Triangles that fail the
 * connectivity check are dropped as a whole, leaving a mesh of bare nodes. The stored normals and
 * areas describe the rest shape; the Compute methods write to the caller's arrays, from current
 * positions or from that rest shape. EnsureOutwardNormals changes a finished mesh by turning
 * triangles round, so half-edge data and other results that depend on winding have to be generated
 * after it.
 */
#include "tarvo_core/geometry/triangular_mesh.h"

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/vec3_ops.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "mesh_adjacency.h"

namespace tarvo {

namespace {

// The smallest normal float: added to lengths before dividing so that a degenerate triangle or
// edge gets the zero vector instead of a division by zero.
constexpr float kTinyLength = 1.1754944e-38f;
constexpr float kPi = 3.1415927f;

using vec3::Add;
using vec3::Cross;
using vec3::Dot;
using vec3::Length;
using vec3::Scale;
using vec3::Sub;
using vec3::Vec3;

// The added constant vanishes in rounding for ordinary lengths: in float, 5 + kTinyLength is still
// 5. A zero vector gives 0 / kTinyLength = 0.
Vec3 SafeNormalize(const Vec3& a) {
    const float length = Length(a) + kTinyLength;
    return {a[0] / length, a[1] / length, a[2] / length};
}

// Half the cross product of the two edges from node 0: its length is the area.
Vec3 HalfCross(const Vec3& x0, const Vec3& x1, const Vec3& x2) {
    return Scale(Cross(Sub(x1, x0), Sub(x2, x0)), 0.5f);
}

// Direction counts: (1, 2) and (2, 1) give different keys, and a caller that wants an undirected
// edge passes the smaller node first. The casts through uint32_t keep a sign extension out of the
// upper half.
uint64_t OrderedPairKey(int from, int to) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(from)) << 32) | static_cast<uint32_t>(to);
}

// Open-addressing map from ordered node-pair keys to ints, for the half-edge build: several times
// faster than std::unordered_map at a few hundred thousand pairs. A key is never all ones (node ids
// are below 2^31), which marks empty slots.
class PairMap {
public:
    // expected must be an upper bound on the number of distinct keys, because the table does not
    // grow and a probe for an absent key ends at an empty slot. Capacity is a power of two of at
    // least twice that number: 12 gives 32.
    explicit PairMap(size_t expected) {
        size_t capacity = 16;
        while (capacity < 2 * expected) {
            capacity *= 2;
        }
        _keys.assign(capacity, kEmpty);
        _values.resize(capacity);
        _shift = 64;
        // Takes one step per bit of the capacity, so that Slot keeps that many of the top bits.
        // For 32 slots _shift ends at 59 and slots run from 0 to 31.
        for (size_t c = capacity; c > 1; c >>= 1) {
            --_shift;
        }
    }
    // The slot of key, and whether it was inserted (with value) or already present.
    std::pair<int*, bool> TryEmplace(uint64_t key, int value) {
        size_t slot = Slot(key);
        // The mask wraps the probe from the last slot to the first. The returned pointer stays
        // usable across later insertions, because the vectors keep their size after construction.
        for (;; slot = (slot + 1) & (_keys.size() - 1)) {
            if (_keys[slot] == key) {
                return {&_values[slot], false};
            }
            if (_keys[slot] == kEmpty) {
                _keys[slot] = key;
                _values[slot] = value;
                return {&_values[slot], true};
            }
        }
    }
    // Overwrites the value of a key already present, so the last call for a key wins.
    void Assign(uint64_t key, int value) { *TryEmplace(key, value).first = value; }
    // The value of key, or -1.
    int Find(uint64_t key) const {
        for (size_t slot = Slot(key);; slot = (slot + 1) & (_keys.size() - 1)) {
            if (_keys[slot] == key) {
                return _values[slot];
            }
            // Keys are not removed from the map, so the first empty slot on the probe path proves
            // that the key is absent.
            if (_keys[slot] == kEmpty) {
                return -1;
            }
        }
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    size_t Slot(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> _shift); }

    std::vector<uint64_t> _keys;
    std::vector<int> _values;
    int _shift = 60;
};

bool CheckTriangles(size_t numNodes, Span<const NdArray<int, 3>> triangles, Error& error) {
    return SimplicialMesh::CheckConnectivity(numNodes, mesh_detail::FlattenElements(triangles), 3, error);
}

} // namespace

// The check selects the argument: on failure an empty triangle list is passed on, so invalid ids
// do not reach the code that indexes with them.
TriangularMesh::TriangularMesh(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<int, 3>> triangles,
                               Error& error)
    : TriangularMesh(coordinates,
                     CheckTriangles(coordinates.size(), triangles, error) ? triangles : Span<const NdArray<int, 3>>(),
                     CheckedTag{}) {}

TriangularMesh::TriangularMesh(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<int, 3>> triangles)
    : TriangularMesh(coordinates, triangles, ScopedError()) {}

// Expects ids already checked, since they index _coordinates and the pair rows directly. The
// winding of the triangles decides which way their normals point.
TriangularMesh::TriangularMesh(Span<const NdArray<float, 3>> coordinates, Span<const NdArray<int, 3>> triangles,
                               CheckedTag)
    : SimplicialMesh(coordinates, mesh_detail::FlattenElements(triangles), 3, TrustedInput{}) {
    const size_t numTriangles = triangles.size();
    const size_t numNodes = _coordinates.size();

    // Edges as (smaller, larger), ascending; those used by exactly one triangle are boundary edges.
    const mesh_detail::BucketedPairs pairs = mesh_detail::BucketPairs(numNodes, [&](auto&& emit) {
        for (const NdArray<int, 3>& t : triangles) {
            emit(std::min(t[0], t[1]), std::max(t[0], t[1]));
            emit(std::min(t[0], t[2]), std::max(t[0], t[2]));
            emit(std::min(t[1], t[2]), std::max(t[1], t[2]));
        }
    });
    for (size_t a = 0; a < numNodes; ++a) {
        const int begin = pairs.offsets[a];
        const int end = pairs.offsets[a + 1];
        // Walks runs of equal values, which must be adjacent in a row. Triangles (0, 1, 2) and (2,
        // 1, 3) give row 1 the values 2, 2, 3: the run of two makes (1, 2) an inner edge, the
        // single 3 makes (1, 3) a boundary edge. An edge with three or more triangles is not a
        // boundary edge either.
        for (int k = begin; k < end;) {
            int run = k + 1;
            while (run < end && pairs.values[run] == pairs.values[k]) {
                ++run;
            }
            _edges.push_back({static_cast<int>(a), pairs.values[k]});
            if (run - k == 1) {
                _boundaryEdges.push_back({static_cast<int>(a), pairs.values[k]});
            }
            k = run;
        }
    }
    MapEdgesToActiveNodes();

    _numFaces = static_cast<int>(numTriangles);
    _numNodesPerFace = 3;
    _numVolumeElements = 0;
    _boundaryNodes = FindBoundaryNodes(numNodes, _boundaryEdges);

    _elementNormals.resize(numTriangles);
    _elementVolumes.resize(numTriangles);
    for (size_t t = 0; t < numTriangles; ++t) {
        const Vec3 a =
            HalfCross(_coordinates[triangles[t][0]], _coordinates[triangles[t][1]], _coordinates[triangles[t][2]]);
        const float area = Length(a);
        _elementVolumes[t] = area;
        // For a zero area the factor is 1 / kTinyLength, about 8.5e37, which still fits a float,
        // so the zero vector stays zero and does not turn into NaN.
        _elementNormals[t] = Scale(a, 1.0f / (area + kTinyLength));
    }

    _totalVolume = 0.0f;
    Vec3 weighted{};
    for (size_t t = 0; t < numTriangles; ++t) {
        _totalVolume += _elementVolumes[t];
        // Weighting by area keeps a finely divided region from pulling the centroid towards
        // itself.
        weighted = Add(weighted, Scale(_elementBarycenters[t], _elementVolumes[t]));
    }
    // Without any area (no triangle, or only degenerate ones) the centroid stays at the origin.
    _centroid = _totalVolume > 0.0f ? Scale(weighted, 1.0f / _totalVolume) : Vec3{};
}

// Sends a ray from each triangle's barycentre along its normal and counts the other triangles it
// meets. On a closed surface an odd count means the ray set off into the interior, so the triangle
// is turned round: in a box, an inward normal on one side meets the opposite side once. Each
// triangle is tested against all others, so the time grows with the square of their number.
void TriangularMesh::EnsureOutwardNormals() {
    const size_t numTriangles = _elementNormals.size();
    struct Plane {
        Vec3 x0, e1, e2;
        float invGram[3]; // (1/H) E, (1/H) (-G), (1/H) F
        float offset;
    };
    std::vector<Plane> planes(numTriangles);
    for (size_t j = 0; j < numTriangles; ++j) {
        const Vec3& x0 = _coordinates[_elementConnectivity[3 * j]];
        const Vec3 e1 = Sub(_coordinates[_elementConnectivity[3 * j + 1]], x0);
        const Vec3 e2 = Sub(_coordinates[_elementConnectivity[3 * j + 2]], x0);
        const float f = Dot(e1, e1);
        const float e = Dot(e2, e2);
        const float g = Dot(e1, e2);
        // The determinant of the Gram matrix of e1 and e2, equal to four times the squared area.
        // The inverse matrix turns dot products with the two edges into barycentric weights. For a
        // triangle without area the quotients below are meaningless, but its zero normal makes m
        // zero and the ray loop skips it.
        const float h = f * e - g * g;
        planes[j] = {x0, e1, e2, {e / h, -g / h, f / h}, -Dot(_elementNormals[j], _elementBarycenters[j])};
    }

    std::vector<int> hits(numTriangles, 0);
    for (size_t i = 0; i < numTriangles; ++i) {
        const Vec3& origin = _elementBarycenters[i];
        const Vec3& direction = _elementNormals[i];
        for (size_t j = 0; j < numTriangles; ++j) {
            if (j == i) {
                continue;
            }
            const Plane& plane = planes[j];
            const float m = Dot(direction, _elementNormals[j]);
            // Here the ray runs practically parallel to the plane, or triangle j has a zero
            // normal, and dividing by m would give no usable distance.
            if (std::fabs(m) < 1e-9f) {
                continue;
            }
            // Solves Dot(normal, origin + t * direction) + offset = 0. For the plane z = 3, with
            // normal (0, 0, 1) and offset -3, and a ray going up from z = 1, t is -(-3 + 1) / 1 =
            // 2. A negative t lies behind the start.
            const float t = -(plane.offset + Dot(_elementNormals[j], origin)) / m;
            if (t < 0.0f) {
                continue;
            }
            const Vec3 r = Sub(Add(origin, Scale(direction, t)), plane.x0);
            const float r1 = Dot(r, plane.e1);
            const float r2 = Dot(r, plane.e2);
            // The weights of e1 and e2 at the hit point. With e1 = (2, 0, 0), e2 = (0, 1, 0) and r
            // = (1, 0.25, 0), invGram is (0.25, 0, 1), r1 is 2 and r2 is 0.25, so beta is 0.5 and
            // gamma 0.25, a hit. Points on the two edges through node 0 do not count, while those
            // between the ends of the third edge do.
            const float beta = plane.invGram[0] * r1 + plane.invGram[1] * r2;
            const float gamma = plane.invGram[1] * r1 + plane.invGram[2] * r2;
            if (beta > 0.0f && gamma > 0.0f && beta + gamma <= 1.0f) {
                ++hits[i];
            }
        }
    }
    // Triangles are turned only after all rays are counted. The stored plane offset goes with the
    // normal as it was, and negating a normal midway would leave the two with opposite signs for
    // the remaining rays.
    for (size_t i = 0; i < numTriangles; ++i) {
        if (hits[i] % 2 == 1) {
            _elementNormals[i] = Scale(_elementNormals[i], -1.0f);
            // Exchanging nodes 1 and 2 keeps the winding in step with the negated normal. Area,
            // barycentre and the undirected edges do not depend on winding and stay valid.
            std::swap(_elementConnectivity[3 * i + 1], _elementConnectivity[3 * i + 2]);
        }
    }
}

// Area times normal sums to zero over a closed, consistently wound surface, so a remainder points
// to holes or turned triangles; a lone triangle of area 0.5 leaves 0.5. The limit is absolute and
// does not scale with the mesh. The result is logged and changes nothing.
void TriangularMesh::CheckMeshFlux() const {
    Vec3 flux{};
    for (size_t t = 0; t < _elementNormals.size(); ++t) {
        flux = Add(flux, Scale(_elementNormals[t], _elementVolumes[t]));
    }
    const float magnitude = Length(flux);
    if (magnitude < 1e-5f) {
        return;
    }
    TARVO_LOG_WARNING("Triangle mesh has non-zero residual flux %.9g\n", static_cast<double>(magnitude));
}

// Writes rest position plus displacement for the first out.size() nodes, so out may be shorter
// than the mesh. Each float is read and written at the same index, so out may also be the
// displacement array itself.
void TriangularMesh::ComputeNodeCoordinates(Span<const NdArray<float, 3>> displacements,
                                            Span<NdArray<float, 3>> out) const {
    TARVO_ASSERT(out.size() <= _coordinates.size() && displacements.size() >= out.size());
    const float* rest = _coordinates.empty() ? nullptr : _coordinates[0].data();
    const float* displacement = displacements.empty() ? nullptr : displacements[0].data();
    // Element 0 of an empty span must not be touched, hence the null pointers. With out empty the
    // range below is empty too, and none of the pointers is read.
    float* result = out.empty() ? nullptr : out[0].data();
    // Chunks of the flat float range; each float is written by exactly one chunk.
    const auto addRange = [&](int begin, int end) {
        for (size_t f = static_cast<size_t>(begin); f < static_cast<size_t>(end); ++f) {
            result[f] = rest[f] + displacement[f];
        }
    };
    ParallelForRange("Add", 0, static_cast<int>(3 * out.size()), 8192, 2147483647, addRange);
}

// Uses the stored connectivity with the given positions, so the normals follow the mesh's current
// winding. An empty out is accepted and skipped; otherwise it needs an entry for each triangle.
// The stored normals and areas are left alone.
void TriangularMesh::ComputeElementNormals(Span<const NdArray<float, 3>> positions, Span<NdArray<float, 3>> out) const {
    const size_t numTriangles = _elementNormals.size();
    if (numTriangles == 0 || out.empty()) {
        return;
    }
    for (size_t t = 0; t < numTriangles; ++t) {
        const Vec3 a = HalfCross(positions[_elementConnectivity[3 * t]], positions[_elementConnectivity[3 * t + 1]],
                                 positions[_elementConnectivity[3 * t + 2]]);
        out[t] = Scale(a, 1.0f / (Length(a) + kTinyLength));
    }
}

// Adds up the triangle normals around each node, weighted by the triangle's angle there. This
// makes the result independent of how a flat face is cut: the corner of a square counts 90 degrees
// whether one triangle meets it or two of 45 degrees. A node without triangles ends up with the
// zero vector. elementNormals should belong to the same positions.
void TriangularMesh::ComputeNodeNormals(Span<const NdArray<float, 3>> positions,
                                        Span<const NdArray<float, 3>> elementNormals,
                                        Span<NdArray<float, 3>> out) const {
    const size_t numNodes = _coordinates.size();
    for (size_t i = 0; i < numNodes; ++i) {
        out[i] = Vec3{};
    }
    const size_t numTriangles = _elementNormals.size();
    for (size_t t = 0; t < numTriangles; ++t) {
        const int a = _elementConnectivity[3 * t];
        const int b = _elementConnectivity[3 * t + 1];
        const int c = _elementConnectivity[3 * t + 2];
        const Vec3 uab = SafeNormalize(Sub(positions[b], positions[a]));
        const Vec3 uac = SafeNormalize(Sub(positions[c], positions[a]));
        const Vec3 ubc = SafeNormalize(Sub(positions[c], positions[b]));
        // Rounding can push the dot product of two unit vectors slightly past 1, where acos
        // returns NaN, so the value is clamped first.
        const float angleA = std::acos(std::clamp(Dot(uab, uac), -1.0f, 1.0f));
        // uab points towards b, so the angle at b lies between -uab and ubc, hence the minus sign.
        // The third angle follows from the sum of pi: 90 and 45 degrees leave 45.
        const float angleB = std::acos(std::clamp(-Dot(uab, ubc), -1.0f, 1.0f));
        const float angleC = kPi - angleA - angleB;
        const Vec3& normal = elementNormals[t];
        out[a] = Add(out[a], Scale(normal, angleA));
        out[b] = Add(out[b], Scale(normal, angleB));
        out[c] = Add(out[c], Scale(normal, angleC));
    }
    for (size_t i = 0; i < numNodes; ++i) {
        out[i] = SafeNormalize(out[i]);
    }
}

void TriangularMesh::ComputeNodeNormals(Span<NdArray<float, 3>> out) const {
    ComputeNodeNormals(_coordinates, _elementNormals, out);
}

// Entry i of out belongs to structure.edges[i], numbered in order of discovery, while _edges is
// sorted. For the single triangle (0, 1, 2) the structure lists (0, 1), (1, 2), (2, 0) and _edges
// holds (0, 1), (0, 2), (1, 2).
void TriangularMesh::ComputeEdgeNormals(const HalfEdgeStructure& structure,
                                        Span<const NdArray<float, 3>> elementNormals,
                                        Span<NdArray<float, 3>> out) const {
    const size_t numEdges = _edges.size();
    for (size_t i = 0; i < numEdges; ++i) {
        out[i] = Vec3{};
    }
    // Keeps the loop inside both lists if the structure has a different number of edges than the
    // mesh. Entries beyond the count come out as zero vectors.
    const size_t count = std::min(numEdges, structure.edges.size());
    for (size_t i = 0; i < count; ++i) {
        const NdArray<int, 2>& entry = structure.edges[i];
        out[i] = Add(out[i], elementNormals[structure.halfEdges[entry[0]].face]);
        // An edge without a second half-edge takes the normal of its one triangle. With two, the
        // normalized sum points halfway between unit normals, and exactly opposite normals cancel
        // to the zero vector.
        if (entry[1] != -1) {
            out[i] = Add(out[i], elementNormals[structure.halfEdges[entry[1]].face]);
        }
    }
    for (size_t i = 0; i < numEdges; ++i) {
        out[i] = SafeNormalize(out[i]);
    }
}

void TriangularMesh::ComputeEdgeNormals(const HalfEdgeStructure& structure, Span<NdArray<float, 3>> out) const {
    ComputeEdgeNormals(structure, _elementNormals, out);
}

// Half-edge 3 * t + k runs from node k of triangle t to the next node round it. The first loop
// registers all of them, because a twin may belong to a later triangle, and the second links them
// by node pair. Triangles (0, 1, 2) and (2, 1, 3) share half-edges 1 and 3, which gives the edges
// {0, -1}, {1, 3}, {2, -1}, {4, -1}, {5, -1}.
HalfEdgeStructure TriangularMesh::GenerateHalfEdgeStructure() const {
    const size_t numTriangles = _elementConnectivity.size() / 3;
    HalfEdgeStructure result;
    result.halfEdges.resize(3 * numTriangles);
    result.vertexHalfEdges.assign(_coordinates.size(), -1);
    result.faceHalfEdges.assign(numTriangles, -1);

    // Ordered node pair to its half-edge; a pair that occurs again maps to its last half-edge.
    PairMap halfEdgeOfPair(3 * numTriangles);
    const auto node = [&](size_t t, int k) { return _elementConnectivity[3 * t + static_cast<size_t>(k)]; };
    for (size_t t = 0; t < numTriangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int h = static_cast<int>(3 * t) + k;
            result.halfEdges[h] = {-1, node(t, (k + 1) % 3), static_cast<int>(t), -1, -1};
            halfEdgeOfPair.Assign(OrderedPairKey(node(t, k), node(t, (k + 1) % 3)), h);
        }
    }

    PairMap edgeOfUndirected(3 * numTriangles);
    for (size_t t = 0; t < numTriangles; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int from = node(t, k);
            const int to = node(t, (k + 1) % 3);
            const int h = halfEdgeOfPair.Find(OrderedPairKey(from, to));
            HalfEdge& halfEdge = result.halfEdges[h];
            halfEdge.next = halfEdgeOfPair.Find(OrderedPairKey(to, node(t, (k + 2) % 3)));
            // Consistently wound neighbours run along their common edge in opposite directions, so
            // the twin is the reversed pair. The result is -1 on a boundary edge and also where
            // the neighbour is wound the other way.
            halfEdge.twin = halfEdgeOfPair.Find(OrderedPairKey(to, from));
            if (result.faceHalfEdges[t] == -1) {
                result.faceHalfEdges[t] = h;
            }
            // Keeps the first outgoing half-edge found. A node without triangles keeps -1.
            if (result.vertexHalfEdges[from] == -1) {
                result.vertexHalfEdges[from] = h;
            }
            // The value offered is the index that the push_back below will fill, so it must be
            // taken before the edge is added. It is stored only if the edge is new.
            const auto [slot, inserted] = edgeOfUndirected.TryEmplace(
                OrderedPairKey(std::min(from, to), std::max(from, to)), static_cast<int>(result.edges.size()));
            if (inserted) {
                // Both halves get their edge number on the first visit, because the visit from the
                // other side finds the edge present and skips this block.
                halfEdge.edge = *slot;
                if (halfEdge.twin != -1) {
                    result.halfEdges[halfEdge.twin].edge = *slot;
                }
                result.edges.push_back({h, halfEdge.twin});
            }
        }
    }
    return result;
}

// Each row lists a triangle's own nodes and, for each edge with a neighbour, the neighbour's node
// off that edge; the second graph gives the stencil position of each entry. Positions 0 to 2 are
// the own nodes, and k + 3 is the node across the edge opposite node k. Triangles (0, 1, 2) and
// (2, 1, 3) give the rows 0, 1, 2, 3 at positions 0, 1, 2, 3 and 2, 1, 3, 0 at positions 0, 1, 2,
// 5.
std::pair<Graph<int, int, DynamicArray>, Graph<int, int, DynamicArray>>
TriangularMesh::GenerateBendingConnectivityAndStencil() const {
    const Span<const NdArray<int, 3>> triangles = AsElements<3>(_elementConnectivity);
    const EdgeToElementsMap edgeToTriangles = GenerateEdgeToElementsMap(triangles);

    GraphBuilder connectivity(_numFaces, 6 * _numFaces);
    GraphBuilder stencil(_numFaces, 6 * _numFaces);
    for (int i = 0; i < _numFaces; ++i) {
        const NdArray<int, 3>& tri = triangles[static_cast<size_t>(i)];
        int nodes[6] = {tri[0], tri[1], tri[2]};
        int slots[6] = {0, 1, 2};
        int count = 3;
        for (int k = 0; k < 3; ++k) {
            const int a = tri[(k + 1) % 3];
            const int b = tri[(k + 2) % 3];
            const auto found = edgeToTriangles.find(NdArray<int, 2>{std::min(a, b), std::max(a, b)});
            if (found == edgeToTriangles.end()) {
                continue;
            }
            int other = -1;
            // The lists are in ascending triangle order, so where three or more triangles meet at
            // an edge, the lowest index other than i is taken.
            for (int candidate : found->second) {
                if (candidate != i) {
                    other = candidate;
                    break;
                }
            }
            // An edge without a neighbour leaves no gap in the row, which is why positions are
            // stored beside the nodes. Rows therefore hold 3 to 6 entries.
            if (other == -1) {
                continue;
            }
            const NdArray<int, 3>& flapTriangle = triangles[static_cast<size_t>(other)];
            for (int n = 0; n < 3; ++n) {
                if (flapTriangle[n] != a && flapTriangle[n] != b) {
                    nodes[count] = flapTriangle[n];
                    slots[count] = k + 3;
                    ++count;
                    break;
                }
            }
        }
        connectivity.PushBack(nodes, nodes + count);
        stencil.PushBack(slots, slots + count);
    }
    return {std::move(connectivity).Finish(), std::move(stencil).Finish()};
}

// Maps each undirected edge to the triangles that use it. The loop goes through the triangles in
// rising order, so the lists are ascending, and comparing with the last entry is enough to spot a
// repeat.
EdgeToElementsMap GenerateEdgeToElementsMap(const Span<const NdArray<int, 3>>& triangles) {
    EdgeToElementsMap map;
    map.max_load_factor(1.0f);
    if (static_cast<int>(triangles.size()) <= 0) {
        return map;
    }
    const auto add = [&](int a, int b, int t) {
        std::vector<int>& list = map[NdArray<int, 2>{std::min(a, b), std::max(a, b)}];
        // A triangle with a repeated node meets one edge twice; it is listed once.
        if (list.empty() || list.back() != t) {
            list.push_back(t);
        }
    };
    for (int t = 0; t < static_cast<int>(triangles.size()); ++t) {
        const NdArray<int, 3>& tri = triangles[static_cast<size_t>(t)];
        add(tri[1], tri[2], t);
        add(tri[2], tri[0], t);
        add(tri[0], tri[1], t);
    }
    return map;
}

// A mesh without triangles counts as closed. Neighbours wound against each other have no twins
// along their common edge, so such a mesh counts as open here.
bool IsMeshClosed(const HalfEdgeStructure& structure) {
    return std::none_of(structure.halfEdges.begin(), structure.halfEdges.end(),
                        [](const HalfEdge& h) { return h.twin == -1; });
}

// Counts triangles per edge and ignores winding. At edge (0, 1), triangles (0, 1, 2) and (0, 1, 3)
// satisfy this test, though both run from 0 to 1 and would have no twins there. An empty map gives
// true.
bool IsMeshClosed(const EdgeToElementsMap& edgeToElements) {
    return std::all_of(edgeToElements.begin(), edgeToElements.end(),
                       [](const auto& entry) { return entry.second.size() >= 2; });
}

} // namespace tarvo
