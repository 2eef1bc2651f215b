/*
 * Builds regular tetrahedral and triangular grids as plain node and element arrays, and welds
 * nearby vertices of an existing triangle list into a new mesh. Both grid builders push nodes in a
 * fixed order, first axis fastest, and then compute element ids from that order, so the node loops
 * and the id formulas must change together. Welding validates indices, maps each vertex to a grid
 * cell through a hash map, and renumbers the triangles only if some vertices merged.
 */
#include "tarvo_core/geometry/mesh_generators.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

// The box has one corner at the origin and extends to size. With positive sizes, each tetrahedron
// (a, b, c, d) has a positive triple product of b-a, c-a and d-a; keep that vertex order when
// editing the tables.
std::pair<std::vector<NdArray<float, 3>>, std::vector<NdArray<int, 4>>> UniformCubeTetMeshData(NdArray<int, 3> n,
                                                                                               NdArray<float, 3> size) {
    TARVO_ASSERT_MSG(n[0] > 0 && n[1] > 0 && n[2] > 0, "Invalid number of elements");
    // Returns two empty arrays if control gets past the assertion, before the divisions by n
    // below.
    if (!(n[0] > 0 && n[1] > 0 && n[2] > 0)) {
        return {};
    }
    const int nx = n[0] + 1;
    const int ny = n[1] + 1;
    const int nz = n[2] + 1;
    const float dx = size[0] / static_cast<float>(n[0]);
    const float dy = size[1] / static_cast<float>(n[1]);
    const float dz = size[2] / static_cast<float>(n[2]);

    std::pair<std::vector<NdArray<float, 3>>, std::vector<NdArray<int, 4>>> result;
    auto& [nodes, tets] = result;
    nodes.reserve(static_cast<size_t>(nx) * ny * nz);
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i) {
                nodes.push_back({dx * static_cast<float>(i), dy * static_cast<float>(j), dz * static_cast<float>(k)});
            }
        }
    }

    tets.reserve(static_cast<size_t>(n[0]) * n[1] * n[2] * 5);
    for (int k = 0; k < n[2]; ++k) {
        for (int j = 0; j < n[1]; ++j) {
            for (int i = 0; i < n[0]; ++i) {
                // c[a][b][c]: the corner offset by a along x, b along y, c along z.
                int c[2][2][2];
                for (int a = 0; a < 2; ++a) {
                    for (int b = 0; b < 2; ++b) {
                        for (int d = 0; d < 2; ++d) {
                            // Must match the push order of the nodes. For n = {2, 1, 1}, nx is 3
                            // and ny is 2, so the far corner of cell i = 1 is 2 + 3 * (1 + 2 * 1)
                            // = 11, the last of 12 nodes.
                            c[a][b][d] = (i + a) + nx * ((j + b) + ny * (k + d));
                        }
                    }
                }
                // Each cell is cut into four corner tetrahedra of one sixth of its volume and a
                // central one of one third. Neighbouring cells differ in parity and use mirrored
                // cuts, so both split their shared face along the same diagonal; a single pattern
                // for all cells would leave the faces mismatched.
                if ((i + j + k) % 2 == 0) {
                    tets.push_back({c[0][0][0], c[1][0][0], c[0][1][0], c[0][0][1]});
                    tets.push_back({c[0][1][1], c[1][1][1], c[0][0][1], c[0][1][0]});
                    tets.push_back({c[1][0][1], c[0][0][1], c[1][1][1], c[1][0][0]});
                    tets.push_back({c[1][1][0], c[0][1][0], c[1][0][0], c[1][1][1]});
                    tets.push_back({c[1][0][0], c[0][1][0], c[0][0][1], c[1][1][1]});
                } else {
                    tets.push_back({c[1][0][0], c[0][0][0], c[1][0][1], c[1][1][0]});
                    tets.push_back({c[0][1][0], c[0][0][0], c[1][1][0], c[0][1][1]});
                    tets.push_back({c[0][0][1], c[0][0][0], c[0][1][1], c[1][0][1]});
                    tets.push_back({c[1][1][1], c[1][1][0], c[1][0][1], c[0][1][1]});
                    tets.push_back({c[0][0][0], c[1][1][0], c[0][1][1], c[1][0][1]});
                }
            }
        }
    }
    return result;
}

// The grid is centred on the origin and lies in the plane where the axis coordinate is zero.
std::pair<std::vector<NdArray<float, 3>>, std::vector<NdArray<int, 3>>>
UniformSquareTriangularMeshData(NdArray<int, 2> n, NdArray<float, 2> size, int axis) {
    TARVO_ASSERT_MSG(n[0] > 0 && n[1] > 0, "Invalid number of elements");
    TARVO_ASSERT_MSG(axis >= 0 && axis < 3, "Invalid axis");
    if (!(n[0] > 0 && n[1] > 0) || !(axis >= 0 && axis < 3)) {
        return {};
    }
    const int nu = n[0] + 1;
    const int nv = n[1] + 1;
    // Cyclic order makes u, v and axis right-handed: axis 2 gives u = 0, v = 1, while axis 1 gives
    // u = 2, v = 0.
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;

    std::pair<std::vector<NdArray<float, 3>>, std::vector<NdArray<int, 3>>> result;
    auto& [nodes, triangles] = result;
    nodes.reserve(static_cast<size_t>(nu) * nv);
    for (int j = 0; j < nv; ++j) {
        for (int i = 0; i < nu; ++i) {
            NdArray<float, 3> p{};
            p[u] = size[0] * (static_cast<float>(i) / static_cast<float>(n[0]) - 0.5f);
            p[v] = size[1] * (static_cast<float>(j) / static_cast<float>(n[1]) - 0.5f);
            nodes.push_back(p);
        }
    }
    triangles.reserve(2 * static_cast<size_t>(n[0]) * n[1]);
    for (int j = 0; j < n[1]; ++j) {
        for (int i = 0; i < n[0]; ++i) {
            const int p00 = i + nu * j;
            const int p10 = p00 + 1;
            const int p01 = p00 + nu;
            const int p11 = p01 + 1;
            // Both triangles run counterclockwise in (u, v), so for positive sizes their normals
            // point along +axis.
            triangles.push_back({p00, p10, p01});
            triangles.push_back({p10, p11, p01});
        }
    }
    return result;
}

namespace {

struct CellKey {
    int64_t x, y, z;
    bool operator==(const CellKey&) const = default;
};

// Different keys may collide, as (2, 0, 0) and (0, 1, 0) both hash to 2; the equality of CellKey
// keeps them apart.
struct CellKeyHash {
    size_t operator()(const CellKey& key) const { return static_cast<size_t>(key.x ^ (key.y << 1) ^ (key.z << 2)); }
};

// Rounds toward zero, so 0.9 and -0.9 both give cell 0.
int64_t TruncateToCell(float value) {
    // Out-of-range and NaN products saturate instead of converting with undefined behaviour.
    const float t = std::trunc(value);
    // The negated comparison also catches NaN, which then fails t < 0 and yields 0.
    if (!(t > -9.2233720e18f)) {
        return t < 0.0f ? INT64_MIN : 0;
    }
    // The literal rounds to 2^63 as a float, the first value too large for int64_t.
    if (t >= 9.2233720e18f) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(t);
}

} // namespace

// Null has three causes: an index out of range, no vertices merged, or a triangle collapsed by
// merging. Only the first sets error, so null without an error means that welding was not applied.
std::shared_ptr<TriangularMesh> TriangularMeshFromClusteredVertices(Span<const NdArray<float, 3>> vertices,
                                                                    Span<const NdArray<int, 3>> triangles,
                                                                    float cellSize, Error& error) {
    // Runs first because the renumbering below indexes newIndex without checks.
    for (size_t t = 0; t < triangles.size(); ++t) {
        for (int id : triangles[t]) {
            if (id < 0 || static_cast<size_t>(id) >= vertices.size()) {
                TARVO_LOG_ERROR("Triangle %zu refers to vertex %d of %zu", t, id, vertices.size());
                TARVO_SET_ERROR(error, "Mesh connectivity refers to a node outside the coordinates.");
                return nullptr;
            }
        }
    }

    const float inv = 1.0f / cellSize;
    std::unordered_map<CellKey, int, CellKeyHash> cellIndex;
    cellIndex.max_load_factor(1.0f);
    cellIndex.reserve(vertices.size());
    std::vector<int> newIndex(vertices.size());
    std::vector<NdArray<float, 3>> welded;
    for (size_t i = 0; i < vertices.size(); ++i) {
        const NdArray<float, 3>& p = vertices[i];
        // Vertices merge by sharing a cell, not by distance. With cellSize 0.5, x values 0.6 and
        // 0.9 both fall in cell 1, while 1.1 falls in cell 2 although it is closer to 0.9.
        const CellKey key{TruncateToCell(p[0] * inv), TruncateToCell(p[1] * inv), TruncateToCell(p[2] * inv)};
        // The offered id is the next free slot in welded. If the cell is already taken, the
        // earlier id stays and the first vertex seen keeps its exact position as the
        // representative.
        const auto [slot, inserted] = cellIndex.try_emplace(key, static_cast<int>(welded.size()));
        if (inserted) {
            welded.push_back(p);
        }
        newIndex[i] = slot->second;
    }
    // Equal counts mean nothing merged; empty input also ends here.
    if (welded.size() == vertices.size()) {
        return nullptr;
    }

    std::vector<NdArray<int, 3>> renumbered;
    renumbered.reserve(triangles.size());
    for (const NdArray<int, 3>& t : triangles) {
        const NdArray<int, 3> r{newIndex[t[0]], newIndex[t[1]], newIndex[t[2]]};
        // One collapsed triangle abandons the whole weld rather than being dropped, so a returned
        // mesh has as many triangles as the input, in the same order.
        if (r[0] == r[1] || r[1] == r[2] || r[0] == r[2]) {
            return nullptr;
        }
        renumbered.push_back(r);
    }
    return std::make_shared<TriangularMesh>(Span<const NdArray<float, 3>>(welded),
                                            Span<const NdArray<int, 3>>(renumbered));
}

// Callers of this overload receive only the pointer, so the result does not tell them which of the
// three causes produced a null.
std::shared_ptr<TriangularMesh> TriangularMeshFromClusteredVertices(Span<const NdArray<float, 3>> vertices,
                                                                    Span<const NdArray<int, 3>> triangles,
                                                                    float cellSize) {
    ScopedError error;
    return TriangularMeshFromClusteredVertices(vertices, triangles, cellSize, error);
}

} // namespace tarvo
