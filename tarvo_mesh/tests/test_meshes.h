/*
 * Builds the small triangle meshes used as test input, each as flat arrays of three floats per
 * vertex and three indices per triangle, owned by the mesh itself. A view hands a mesh to an
 * operation, and a result is copied back into the same form, so tests read both with the same
 * accessors. The generators wind their triangles outward, except the soup, which flips every other
 * triangle and shares no vertices.
 */
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/model_data.h"

// Small meshes the mesh operation tests build, owned in plain vectors.

namespace tarvo::mesh::testing {

struct TestMesh {
    int32_t nodesPerElement = 3;
    std::vector<float> coordinates;
    std::vector<int32_t> connectivity;

    // Built from the vectors' current pointers and sizes, so take a new view after adding to
    // either of them.
    tarvo::MeshDataView View() const {
        tarvo::MeshDataView view;
        view.nodesPerElement = nodesPerElement;
        view.coordinates = {coordinates.data(), coordinates.size()};
        view.connectivity = {connectivity.data(), connectivity.size()};
        return view;
    }
    size_t VertexCount() const { return coordinates.size() / 3; }
    std::array<double, 3> Vertex(size_t i) const {
        return {coordinates[3 * i], coordinates[3 * i + 1], coordinates[3 * i + 2]};
    }
};

// The braces fill the members in declaration order, so reordering the fields of TestMesh would
// break this.
inline TestMesh Copy(const tarvo::MeshData& mesh) {
    return {mesh.nodesPerElement, std::vector<float>(mesh.coordinates.begin(), mesh.coordinates.end()),
            std::vector<int32_t>(mesh.connectivity.begin(), mesh.connectivity.end())};
}

inline double Length(const std::array<double, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// An icosahedron of the given radius whose triangles are split in four `levels` times, the new
// vertices pushed out onto the sphere: 10 * 4^levels + 2 vertices (2562 for 4 levels).
inline TestMesh Icosphere(int levels, float radius) {
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<std::array<float, 3>> points = {{-1, t, 0}, {1, t, 0},  {-1, -t, 0}, {1, -t, 0},
                                                {0, -1, t}, {0, 1, t},  {0, -1, -t}, {0, 1, -t},
                                                {t, 0, -1}, {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<int32_t, 3>> triangles = {
        {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
        {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    auto project = [](std::array<float, 3> p) {
        const float n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        return std::array<float, 3>{p[0] / n, p[1] / n, p[2] / n};
    };
    for (auto& p : points) {
        p = project(p);
    }
    for (int level = 0; level < levels; ++level) {
        // One table per level: each edge's middle is made once and shared by the two triangles on
        // it, which keeps the surface closed. Level 1 adds one vertex for each of the 30 edges, 12
        // + 30 = 42.
        std::map<std::pair<int32_t, int32_t>, int32_t> middles;
        auto middle = [&](int32_t a, int32_t b) {
            // Neighbouring triangles run along a shared edge in opposite directions; ordering the
            // ends gives both the same key.
            const auto key = std::minmax(a, b);
            auto found = middles.find(key);
            if (found != middles.end()) {
                return found->second;
            }
            const auto& p = points[static_cast<size_t>(a)];
            const auto& q = points[static_cast<size_t>(b)];
            // The new point is computed before push_back can reallocate, so p and q are still
            // valid when read; do not use them after it.
            points.push_back(project({p[0] + q[0], p[1] + q[1], p[2] + q[2]}));
            return middles[key] = static_cast<int32_t>(points.size() - 1);
        };
        std::vector<std::array<int32_t, 3>> finer;
        for (const auto& [a, b, c] : triangles) {
            const int32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
            // Three corner triangles and the middle one, all with the winding of the parent.
            finer.insert(finer.end(), {{a, ab, ca}, {b, bc, ab}, {c, ca, bc}, {ab, bc, ca}});
        }
        triangles = std::move(finer);
    }
    TestMesh mesh;
    for (const auto& p : points) {
        mesh.coordinates.insert(mesh.coordinates.end(), {p[0] * radius, p[1] * radius, p[2] * radius});
    }
    for (const auto& triangle : triangles) {
        mesh.connectivity.insert(mesh.connectivity.end(), triangle.begin(), triangle.end());
    }
    return mesh;
}

// The unit cube's corners and its six faces as outward quads.
inline constexpr float kCubeCorners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                             {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
inline constexpr int32_t kCubeQuads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                                             {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};

// The unit cube over its 8 corners with the first `faces` of its six faces (6: closed).
inline TestMesh Cube(int faces = 6) {
    TestMesh mesh;
    for (const auto& corner : kCubeCorners) {
        mesh.coordinates.insert(mesh.coordinates.end(), corner, corner + 3);
    }
    for (int f = 0; f < faces; ++f) {
        const auto& q = kCubeQuads[f];
        mesh.connectivity.insert(mesh.connectivity.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    }
    return mesh;
}

// The unit cube as 12 separate triangles over 36 vertices, every other one turned inside out.
inline TestMesh CubeSoup() {
    const TestMesh cube = Cube();
    TestMesh soup;
    for (size_t t = 0; t < cube.connectivity.size(); t += 3) {
        // The second triangle of each quad is the odd one, so each cube side gets one triangle
        // facing out and one facing in: (0, 2, 1) is read backwards as (1, 2, 0).
        const bool flip = (t / 3) % 2 == 1;
        for (int k = 0; k < 3; ++k) {
            const int32_t corner = cube.connectivity[t + static_cast<size_t>(flip ? 2 - k : k)];
            // The index is taken before the coordinates are added, so it names the vertex about to
            // be appended.
            soup.connectivity.push_back(static_cast<int32_t>(soup.VertexCount()));
            const auto p = cube.Vertex(static_cast<size_t>(corner));
            soup.coordinates.insert(soup.coordinates.end(), {float(p[0]), float(p[1]), float(p[2])});
        }
    }
    return soup;
}

} // namespace tarvo::mesh::testing
