#pragma once

#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/utils/nd_array.h"

#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"

// The tetrahedral meshes of the soft-body tests, as the flat arrays CreateTetMeshShape takes.

namespace tarvo::testing {

struct TetMesh {
    std::vector<float> coordinates;
    std::vector<int> connectivity;
};

inline TetMesh MakeMesh(const std::vector<NdArray<float, 3>>& nodes, const std::vector<NdArray<int, 4>>& tets) {
    TetMesh mesh;
    for (const auto& n : nodes) {
        mesh.coordinates.insert(mesh.coordinates.end(), {n[0], n[1], n[2]});
    }
    for (const auto& t : tets) {
        mesh.connectivity.insert(mesh.connectivity.end(), {t[0], t[1], t[2], t[3]});
    }
    return mesh;
}

// The peers' soft cube: edge 0.5 in cells^3 cells of five tetrahedra, bottom face at z = 0.25
// (with 10 cells: 5000 tetrahedra, 1331 nodes, 1200 boundary triangles).
inline TetMesh PeerCube(int cells = 10) {
    auto [nodes, tets] = UniformCubeTetMeshData({cells, cells, cells}, {0.5f, 0.5f, 0.5f});
    for (auto& n : nodes) {
        n[2] += 0.25f;
    }
    return MakeMesh(nodes, tets);
}

// A box from the origin of nx x ny x nz cells, each cut into six tetrahedra around its diagonal
// from the low corner to the high one.
inline TetMesh SixTetBlock(int nx, int ny, int nz, NdArray<float, 3> size) {
    std::vector<NdArray<float, 3>> nodes;
    const auto index = [&](int i, int j, int k) { return i + (nx + 1) * (j + (ny + 1) * k); };
    for (int k = 0; k <= nz; ++k) {
        for (int j = 0; j <= ny; ++j) {
            for (int i = 0; i <= nx; ++i) {
                nodes.push_back({size[0] * float(i) / float(nx), size[1] * float(j) / float(ny),
                                 size[2] * float(k) / float(nz)});
            }
        }
    }
    // Corner c of a cell: bit 0 along x, bit 1 along y, bit 2 along z.
    static constexpr int kTets[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7},
                                        {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};
    std::vector<NdArray<int, 4>> tets;
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i) {
                const auto corner = [&](int c) { return index(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1)); };
                for (const auto& t : kTets) {
                    tets.push_back({corner(t[0]), corner(t[1]), corner(t[2]), corner(t[3])});
                }
            }
        }
    }
    return MakeMesh(nodes, tets);
}

// The nodes at x = 0 (a clamped end) and their positions.
inline void NodesAtXZero(const TetMesh& mesh, std::vector<int>& nodes, std::vector<float>& positions) {
    for (size_t v = 0; 3 * v < mesh.coordinates.size(); ++v) {
        if (mesh.coordinates[3 * v] == 0.0f) {
            nodes.push_back(int(v));
            positions.insert(positions.end(), mesh.coordinates.begin() + long(3 * v),
                             mesh.coordinates.begin() + long(3 * v + 3));
        }
    }
}

// A 0.1 m, 1 kg soft cube of 2 x 2 x 2 six-tetrahedron cells (default material), its lowest corner
// at `corner`.
inline SoftActorParams SoftCubeParams(Context* context, const char* name, const NdArray<float, 3>& corner,
                                      Error& error) {
    const TetMesh mesh = SixTetBlock(2, 2, 2, {0.1f, 0.1f, 0.1f});
    SoftActorParams params;
    params.name = name;
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.density = 1000.0f;
    params.worldFromLocal.translation = corner;
    return params;
}

} // namespace tarvo::testing
