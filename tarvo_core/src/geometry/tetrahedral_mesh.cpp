/*
 * Builds a mesh of tetrahedra from node coordinates and node quadruples, and answers which element
 * holds a given point. Input is checked first, and a failed check leaves a mesh with nodes but no
 * elements. The constructor then gives the elements one orientation, takes or derives the boundary
 * faces, and goes on to edges, boundary nodes, a triangle mesh of the surface and the centroid.
 * That order matters, because the later steps read members filled by the earlier ones. The point
 * queries rely on the same orientation and scan the elements in index order.
 */
#include "tarvo_core/geometry/tetrahedral_mesh.h"

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/geometry/vec3_ops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "mesh_adjacency.h"

namespace tarvo {

namespace {

using vec3::Cross;
using vec3::Dot;
using vec3::Sub;
using vec3::Vec3;

// Positive when x3 lies on the side that Cross(x1 - x0, x2 - x0) points to; swapping two nodes
// flips the sign. The origin followed by the unit points on the x, y and z axes gives 1/6.
float SignedVolume(const Vec3& x0, const Vec3& x1, const Vec3& x2, const Vec3& x3) {
    return Dot(Cross(Sub(x1, x0), Sub(x2, x0)), Sub(x3, x0)) / 6.0f;
}

// det[a - p, b - p, c - p] in double precision.
double Det3(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& p) {
    // Coordinates are widened before the subtraction, so the differences are not rounded to float
    // and the sign of the result holds up better close to a face.
    const double ax = double(a[0]) - p[0], ay = double(a[1]) - p[1], az = double(a[2]) - p[2];
    const double bx = double(b[0]) - p[0], by = double(b[1]) - p[1], bz = double(b[2]) - p[2];
    const double cx = double(c[0]) - p[0], cy = double(c[1]) - p[1], cz = double(c[2]) - p[2];
    return ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
}

// Edges (smaller, larger) of every node triple or quadruple, unique and ascending.
template <size_t N> std::vector<NdArray<int, 2>> UniqueEdges(size_t numNodes, Span<const NdArray<int, N>> elements) {
    // Each pair is filed under its smaller node, so both directions of an edge land in the same
    // row. An edge shared by several elements is emitted once for each of them.
    const mesh_detail::BucketedPairs pairs = mesh_detail::BucketPairs(numNodes, [&](auto&& emit) {
        for (const NdArray<int, N>& element : elements) {
            for (size_t a = 0; a < N; ++a) {
                for (size_t b = a + 1; b < N; ++b) {
                    emit(std::min(element[a], element[b]), std::max(element[a], element[b]));
                }
            }
        }
    });
    std::vector<NdArray<int, 2>> edges;
    for (size_t a = 0; a < numNodes; ++a) {
        for (int k = pairs.offsets[a]; k < pairs.offsets[a + 1]; ++k) {
            // Dropping repeats this way relies on equal values standing next to each other in a
            // row. Triples (0, 1, 2) and (2, 1, 3) give row 1 the values 2, 2, 3, which become the
            // edges (1, 2) and (1, 3).
            if (k == pairs.offsets[a] || pairs.values[k] != pairs.values[k - 1]) {
                edges.push_back({static_cast<int>(a), pairs.values[k]});
            }
        }
    }
    return edges;
}

// Stops at the first problem and returns false. The connectivity test has to come first, because
// the volume loop indexes coordinates with the node ids. Given boundary faces are checked for list
// length and index ranges; that a triple matches the element face named by its record is left to
// the caller.
bool CheckInput(const Span<const NdArray<float, 3>>& coordinates, const Span<const NdArray<int, 4>>& tetrahedra,
                const std::vector<TetrahedralMesh::BoundaryFaceInfo>* boundaryFaces,
                const std::vector<NdArray<int, 3>>* boundaryFacesConnectivity, Error& error) {
    TARVO_ASSERT((boundaryFaces && boundaryFacesConnectivity) || (!boundaryFaces && !boundaryFacesConnectivity));
    const size_t numNodes = coordinates.size();
    if (!SimplicialMesh::CheckConnectivity(numNodes, mesh_detail::FlattenElements(tetrahedra), 4, error)) {
        return false;
    }
    for (size_t e = 0; e < tetrahedra.size(); ++e) {
        const NdArray<int, 4>& t = tetrahedra[e];
        // Both signs pass, as a negative volume just means the nodes are listed in the other
        // orientation, which the constructor corrects. NaN or infinite coordinates show up here as
        // a volume that is not finite.
        const float volume = SignedVolume(coordinates[t[0]], coordinates[t[1]], coordinates[t[2]], coordinates[t[3]]);
        // A flat tetrahedron has no outward faces and breaks every per-volume quantity.
        if (volume == 0.0f || !std::isfinite(volume)) {
            TARVO_LOG_ERROR("Tetrahedron %zu (%d, %d, %d, %d) has volume %g", e, t[0], t[1], t[2], t[3],
                            static_cast<double>(volume));
            TARVO_SET_ERROR(error, "Tetrahedral mesh contains a degenerate tetrahedron.");
            return false;
        }
    }
    if (boundaryFaces && boundaryFacesConnectivity) {
        if (boundaryFaces->size() != boundaryFacesConnectivity->size()) {
            TARVO_LOG_ERROR("%zu boundary face records for %zu boundary face triples", boundaryFaces->size(),
                            boundaryFacesConnectivity->size());
            TARVO_SET_ERROR(error, "Tetrahedral mesh boundary face lists differ in length.");
            return false;
        }
        for (size_t i = 0; i < boundaryFaces->size(); ++i) {
            const TetrahedralMesh::BoundaryFaceInfo& info = (*boundaryFaces)[i];
            const NdArray<int, 3>& face = (*boundaryFacesConnectivity)[i];
            const bool nodesOk = std::all_of(face.begin(), face.end(),
                                             [&](int id) { return id >= 0 && static_cast<size_t>(id) < numNodes; });
            if (info.element < 0 || static_cast<size_t>(info.element) >= tetrahedra.size() || info.face < 0 ||
                info.face > 3 || !nodesOk) {
                TARVO_LOG_ERROR("Boundary face %zu: element %d, local face %d, nodes (%d, %d, %d)", i, info.element,
                                info.face, face[0], face[1], face[2]);
                TARVO_SET_ERROR(error, "Tetrahedral mesh boundary faces refer to a missing element or node.");
                return false;
            }
        }
    }
    return true;
}

} // namespace

namespace tet_mesh_detail {

// Counts the uses of each face and returns the faces used once, with element, local face number
// and node triple. The triple is wound as kFaceNodes lists it, so its facing depends on the
// element's orientation, and the constructor passes the oriented connectivity for that reason.
// numFaces includes interior faces: two tetrahedra sharing a face give 7 faces, 6 of them on the
// boundary.
BoundaryFaces FindBoundaryFaces(Span<const NdArray<int, 4>> tetrahedra) {
    // Face table: open addressing over record indices, records in order of first insertion, so
    // the boundary comes out in an order fixed by the input alone.
    struct Record {
        int key[3];  // the node ids, ascending
        int count;   // number of uses
        int lastUse; // 4 * element + local face of the last use
    };
    // At least twice as many slots as faces can exist, so probing always ends at a free slot.
    const size_t numSlotsWanted = std::max<size_t>(16, 2 * 4 * tetrahedra.size());
    // Rounds up to a power of two, which the mask below needs. Three tetrahedra want 24 slots:
    // bit_width(23) is 5, which gives 32. With 16 slots as the minimum, bits is at least 4, so the
    // shift by 64 - bits stays below 64.
    const int bits = static_cast<int>(std::bit_width(numSlotsWanted - 1));
    const size_t numSlots = size_t(1) << bits;
    const uint64_t mask = numSlots - 1;
    std::vector<int> slots(numSlots, -1);
    std::vector<Record> records;
    // Where most faces are shared by two elements there are about two faces per element. A mesh
    // with more makes the vector grow, which does no harm because the slots hold indices, not
    // pointers.
    records.reserve(2 * tetrahedra.size() + 16);

    for (size_t e = 0; e < tetrahedra.size(); ++e) {
        const NdArray<int, 4>& tet = tetrahedra[e];
        for (int f = 0; f < 4; ++f) {
            int s[3] = {tet[TetrahedralMesh::kFaceNodes[f][0]], tet[TetrahedralMesh::kFaceNodes[f][1]],
                        tet[TetrahedralMesh::kFaceNodes[f][2]]};
            // Three compare-and-swap steps sort the ids, so that both elements sharing a face
            // build the same key whatever their winding. (3, 2, 1) becomes (2, 3, 1), then (2, 1,
            // 3), then (1, 2, 3).
            if (s[0] > s[1]) {
                std::swap(s[0], s[1]);
            }
            if (s[1] > s[2]) {
                std::swap(s[1], s[2]);
            }
            if (s[0] > s[1]) {
                std::swap(s[0], s[1]);
            }
            const uint64_t hash = (static_cast<uint64_t>(static_cast<uint32_t>(s[0])) +
                                   (static_cast<uint64_t>(static_cast<uint32_t>(s[1])) << 32)) ^
                                  static_cast<uint64_t>(static_cast<uint32_t>(s[2]));
            // The face hash keeps the ids in separate bit ranges; a multiplicative mix spreads
            // it over the slot bits.
            uint64_t slot = (hash * 0x9E3779B97F4A7C15ull) >> (64 - bits);
            // Element and local face share one int: face 2 of element 5 is stored as 22 and read
            // back below as 22 / 4 = 5 and 22 % 4 = 2.
            const int use = static_cast<int>(4 * e) + f;
            while (true) {
                const int index = slots[slot];
                if (index == -1) {
                    slots[slot] = static_cast<int>(records.size());
                    records.push_back({{s[0], s[1], s[2]}, 1, use});
                    break;
                }
                Record& record = records[static_cast<size_t>(index)];
                // The whole key is compared because different faces can have the same hash: (1, 5,
                // 6) and (0, 5, 7) both have 5 in the upper half and 7 in the lower. On a mismatch
                // the search moves to the next slot.
                if (record.key[0] == s[0] && record.key[1] == s[1] && record.key[2] == s[2]) {
                    ++record.count;
                    record.lastUse = use;
                    break;
                }
                slot = (slot + 1) & mask;
            }
        }
    }

    BoundaryFaces result;
    result.numFaces = static_cast<int>(records.size());
    for (const Record& record : records) {
        // An interior face has a count of 2. A face used by three or more elements is left out as
        // well.
        if (record.count != 1) {
            continue;
        }
        // Used once: the last use is the first, whose winding is the stored triple.
        const int element = record.lastUse / 4;
        const int face = record.lastUse % 4;
        const NdArray<int, 4>& tet = tetrahedra[static_cast<size_t>(element)];
        result.faces.push_back({element, face});
        result.connectivity.push_back({tet[TetrahedralMesh::kFaceNodes[face][0]],
                                       tet[TetrahedralMesh::kFaceNodes[face][1]],
                                       tet[TetrahedralMesh::kFaceNodes[face][2]]});
    }
    return result;
}

} // namespace tet_mesh_detail

// CheckInput runs while the arguments are evaluated, so its verdict is known before the base class
// or a member is initialized.
TetrahedralMesh::TetrahedralMesh(const Span<const NdArray<float, 3>>& coordinates,
                                 const Span<const NdArray<int, 4>>& tetrahedra,
                                 std::vector<BoundaryFaceInfo>* boundaryFaces,
                                 std::vector<NdArray<int, 3>>* boundaryFacesConnectivity, Error& error)
    : TetrahedralMesh(coordinates, tetrahedra, boundaryFaces, boundaryFacesConnectivity,
                      CheckInput(coordinates, tetrahedra, boundaryFaces, boundaryFacesConnectivity, error),
                      CheckedTag{}) {}

// Runs the same checks with a temporary ScopedError in place of the caller's error; the temporary
// lives until the delegated constructor has finished.
TetrahedralMesh::TetrahedralMesh(const Span<const NdArray<float, 3>>& coordinates,
                                 const Span<const NdArray<int, 4>>& tetrahedra,
                                 std::vector<BoundaryFaceInfo>* boundaryFaces,
                                 std::vector<NdArray<int, 3>>* boundaryFacesConnectivity)
    : TetrahedralMesh(coordinates, tetrahedra, boundaryFaces, boundaryFacesConnectivity, ScopedError()) {}

// Does the construction for both public constructors. When valid is false the element list is
// replaced by an empty one, so the element loops below do nothing and ids that failed the check
// are not used as indices.
TetrahedralMesh::TetrahedralMesh(const Span<const NdArray<float, 3>>& coordinates,
                                 const Span<const NdArray<int, 4>>& givenTetrahedra,
                                 std::vector<BoundaryFaceInfo>* boundaryFaces,
                                 std::vector<NdArray<int, 3>>* boundaryFacesConnectivity, bool valid, CheckedTag)
    : SimplicialMesh(coordinates, valid ? mesh_detail::FlattenElements(givenTetrahedra) : Span<const int>(), 4,
                     TrustedInput{}) {
    const Span<const NdArray<int, 4>> tetrahedra = valid ? givenTetrahedra : Span<const NdArray<int, 4>>();
    const size_t numTets = tetrahedra.size();
    const size_t numNodes = _coordinates.size();
    _numNodesPerFace = 3;

    const mesh_detail::BucketedPairs neighbours = mesh_detail::BucketPairs(numNodes, [&](auto&& emit) {
        for (const NdArray<int, 4>& t : tetrahedra) {
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    // Both directions of a pair are emitted, so each node appears in the other's
                    // row. Elements sharing an edge emit it again, and PackUniqueRows is there to
                    // merge the repeats.
                    if (t[i] != t[j]) {
                        emit(t[i], t[j]);
                    }
                }
            }
        }
    });
    _nodeNeighbors = mesh_detail::PackUniqueRows(neighbours);
    _numVolumeElements = static_cast<int>(numTets);

    _elementVolumes.resize(numTets);
    for (size_t e = 0; e < numTets; ++e) {
        // Points into the mesh's own connectivity, so the swap below changes the stored element,
        // while tetrahedra keeps the caller's order.
        int* t = &_elementConnectivity[4 * e];
        float volume = SignedVolume(_coordinates[t[0]], _coordinates[t[1]], _coordinates[t[2]], _coordinates[t[3]]);
        if (volume < 0.0f) {
            volume = -volume;
            // Exchanging two nodes flips the sign of the volume: (0, 1, 2, 3) with -1/6 is stored
            // as (1, 0, 2, 3) with 1/6. Contains and the winding of derived faces depend on this.
            // The mean of the four nodes does not move, so the barycentre still fits.
            std::swap(t[0], t[1]);
        }
        _elementVolumes[e] = volume;
    }
    _totalVolume = 0.0f;
    for (float volume : _elementVolumes) {
        _totalVolume += volume;
    }

    const Span<const NdArray<int, 4>> oriented = AsElements<4>(_elementConnectivity);
    // With mismatched pointers (reported above) the boundary is derived.
    const bool given = boundaryFaces != nullptr && boundaryFacesConnectivity != nullptr;
    // Given faces are copied only after a successful check, since their ids index the nodes later.
    // _numFaces then counts the boundary faces, whereas the derived branch counts interior faces
    // too. If faces were given but the check failed, neither branch runs.
    if (given && valid) {
        _boundaryFaces = *boundaryFaces;
        _boundaryFacesConnectivity = *boundaryFacesConnectivity;
        _numFaces = static_cast<int>(_boundaryFacesConnectivity.size());
    } else if (!given) {
        tet_mesh_detail::BoundaryFaces derived = tet_mesh_detail::FindBoundaryFaces(oriented);
        _numFaces = derived.numFaces;
        for (size_t i = 0; i < derived.faces.size(); ++i) {
            const BoundaryFaceInfo& info = derived.faces[i];
            const NdArray<int, 3>& face = derived.connectivity[i];
            const Vec3 norm = Cross(Sub(_coordinates[face[1]], _coordinates[face[0]]),
                                    Sub(_coordinates[face[2]], _coordinates[face[0]]));
            // Outward means away from the barycentre of the element that owns the face. The
            // negated comparison also catches NaN. After the report, construction goes on with the
            // face unchanged.
            if (!(Dot(norm, Sub(_coordinates[face[0]], _elementBarycenters[info.element])) > 0.0f)) {
                if (assert_impl::ReportAssertFailure(
                        TARVO_SOURCE_FILE, __LINE__,
                        "Dot(norm, coordinates[face[0]] - elementBarycenters[info.element]) > 0_r",
                        "Tet face normal points inward")) {
                    TARVO_DEBUG_BREAK();
                }
            }
        }
        _boundaryFaces = std::move(derived.faces);
        _boundaryFacesConnectivity = std::move(derived.connectivity);
    }

    FindAllBoundaryInformation();
    // The surface mesh gets the full coordinate list, so its node ids equal those of the volume
    // mesh, and interior nodes are present there without a triangle. CreateBoundaryMesh renumbers
    // instead.
    _boundaryMesh = std::make_shared<TriangularMesh>(Span<const NdArray<float, 3>>(_coordinates),
                                                     Span<const NdArray<int, 3>>(_boundaryFacesConnectivity));

    if (numTets > 0) {
        // The centroid is the mean of the element barycentres weighted by volume. Without elements
        // _totalVolume is 0, which is why the division sits inside this branch.
        Vec3 weighted{};
        for (size_t e = 0; e < numTets; ++e) {
            for (int k = 0; k < 3; ++k) {
                weighted[k] += _elementVolumes[e] * _elementBarycenters[e][k];
            }
        }
        _centroid = {weighted[0] / _totalVolume, weighted[1] / _totalVolume, weighted[2] / _totalVolume};
    }
}

// Derives edge and boundary tables, so _elementConnectivity and _boundaryFacesConnectivity must be
// final before the call. It is meant to run once per mesh, which the assertion below checks.
void TetrahedralMesh::FindAllBoundaryInformation() {
    const size_t numNodes = _coordinates.size();
    _numBoundaryFaces = _boundaryFacesConnectivity.size();

    const mesh_detail::BucketedPairs faceUses = mesh_detail::BucketPairs(numNodes, [&](auto&& emit) {
        for (size_t i = 0; i < _boundaryFacesConnectivity.size(); ++i) {
            for (int id : _boundaryFacesConnectivity[i]) {
                // The row of a node collects the boundary faces that touch it; a node off the
                // surface contributes nothing and has an empty row.
                emit(id, static_cast<int>(i));
            }
        }
    });
    _nodeToBoundaryFaces = mesh_detail::PackUniqueRows(faceUses);

    _edges = UniqueEdges(numNodes, AsElements<4>(_elementConnectivity));

    TARVO_ASSERT_MSG(_edgesActiveNodes.empty(), "Active-node edge data should only be initialized once.");
    MapEdgesToActiveNodes();

    _boundaryEdges = UniqueEdges(numNodes, Span<const NdArray<int, 3>>(_boundaryFacesConnectivity));
    _boundaryNodes = FindBoundaryNodes(numNodes, _boundaryEdges);
}

// True inside the element and also on its faces, edges and corners, so a point on a shared face
// can belong to both neighbours. The element index is not range checked. A NaN in the point makes
// the comparisons fail and gives false.
bool TetrahedralMesh::Contains(size_t element, const NdArray<float, 3>& point) const {
    const int* t = &_elementConnectivity[4 * element];
    const Vec3& x0 = _coordinates[t[0]];
    const Vec3& x1 = _coordinates[t[1]];
    const Vec3& x2 = _coordinates[t[2]];
    const Vec3& x3 = _coordinates[t[3]];
    // Each barycentric weight is the signed volume of the tetrahedron with its corner replaced
    // by the point, over the whole volume; for a positively oriented tetrahedron only the signs
    // of the numerators matter. det[a-p, b-p, c-p] is -6 times the volume of (p, a, b, c).
    const double whole = Det3(x1, x2, x3, x0);
    // The constructor judged the volume in float, while this value is computed in double and may
    // come out as zero or less for a very thin element, which then contains no point.
    if (!(whole > 0.0)) {
        return false;
    }
    // In these argument orders all four determinants are positive inside and add up to whole. For
    // the origin and the unit points on the axes, whole is 1 and (0.25, 0.25, 0.25) gives 0.25
    // four times, while (1, 1, 1) gives -2 for the first and is rejected.
    return Det3(x1, x2, x3, point) >= 0.0 && Det3(x0, x3, x2, point) >= 0.0 && Det3(x0, x1, x3, point) >= 0.0 &&
           Det3(x0, x2, x1, point) >= 0.0;
}

// Returns the lowest index among the elements that hold the point, or -1 if none does. The scan is
// linear in the number of elements.
int TetrahedralMesh::GetElementAt(const NdArray<float, 3>& point) const {
    const size_t numTets = _elementConnectivity.size() / 4;
    for (size_t e = 0; e < numTets; ++e) {
        if (Contains(e, point)) {
            return static_cast<int>(e);
        }
    }
    return -1;
}

// Picks a point of the body and the element that holds it. The centroid is tried first; if it lies
// outside the elements, as it can for a ring, the element barycentre closest to it is used. An
// empty mesh returns false and leaves both outputs untouched.
bool TetrahedralMesh::GetRigidPivot(int& element, NdArray<float, 3>& pivot) const {
    const size_t numTets = _elementConnectivity.size() / 4;
    if (numTets == 0) {
        return false;
    }
    pivot = _centroid;
    for (size_t e = 0; e < numTets; ++e) {
        if (Contains(e, pivot)) {
            element = static_cast<int>(e);
            return true;
        }
    }
    element = -1;
    int closestElement = -1;
    float closestDistance = std::numeric_limits<float>::infinity();
    for (size_t e = 0; e < numTets; ++e) {
        const Vec3 d = Sub(_elementBarycenters[e], _centroid);
        const float distance = Dot(d, d);
        // Squared distances suffice for finding the smallest. The strict comparison keeps the
        // lowest index on a tie and does not accept NaN, so closestElement can remain -1, which
        // the branch below handles.
        if (distance < closestDistance) {
            closestDistance = distance;
            closestElement = static_cast<int>(e);
        }
    }
    TARVO_ASSERT(closestElement >= 0);
    if (closestElement < 0) {
        pivot = {0.0f, 0.0f, 0.0f};
        element = -1;
        return false;
    }
    // The mean of an element's four nodes lies inside it, so pivot and element still belong
    // together.
    pivot = _elementBarycenters[closestElement];
    element = closestElement;
    return true;
}

// Copies the surface into a separate mesh with just the nodes its faces use, numbered in order of
// first use. Faces (7, 2, 5) and (5, 2, 9) become (0, 1, 2) and (2, 1, 3), with the winding kept.
// Node ids of the result are therefore not ids of the volume mesh.
TriangularMesh CreateBoundaryMesh(const TetrahedralMesh& mesh) {
    const std::vector<NdArray<float, 3>>& coordinates = mesh.GetCoordinates();
    std::vector<int> compact(coordinates.size(), -1);
    std::vector<NdArray<float, 3>> compactCoordinates;
    std::vector<NdArray<int, 3>> faces;
    faces.reserve(mesh.GetBoundaryFacesConnectivity().size());
    for (const NdArray<int, 3>& face : mesh.GetBoundaryFacesConnectivity()) {
        NdArray<int, 3> renumbered;
        for (int k = 0; k < 3; ++k) {
            // Held by reference, so the number assigned below is stored in the table and found
            // again by later faces.
            int& index = compact[face[k]];
            if (index == -1) {
                index = static_cast<int>(compactCoordinates.size());
                compactCoordinates.push_back(coordinates[face[k]]);
            }
            renumbered[k] = index;
        }
        faces.push_back(renumbered);
    }
    return TriangularMesh(compactCoordinates, faces);
}

} // namespace tarvo
