/*
 * Builds repeatable geometry for benchmarks: a closed bumpy sphere as plain node and triangle
 * lists, and seeded random points in a cube. A requested triangle count is first turned into a
 * ring count, from which the sphere is built ring by ring between two pole nodes. The lists can
 * then be wrapped as a shared, read-only engine mesh.
 */
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo::bench {

using Vec3 = NdArray<float, 3>;
using Tri = NdArray<int, 3>;

struct MeshData {
    std::vector<Vec3> nodes;
    std::vector<Tri> triangles;
};

// A closed blob: a sphere of radius 1 whose radius varies by +-15% with the direction, as a
// latitude-longitude mesh of 2 x segments x (rings - 1) triangles, wound outward. With rings 158
// and segments 316 it has 99,540 triangles.
inline MeshData BumpySphere(int rings, int segments) {
    MeshData mesh;
    const float pi = 3.14159265f;
    const auto radius = [](float theta, float phi) {
        // Whole multiples of the angles keep the surface closed: the bump vanishes at both poles,
        // so one node serves each, and repeats after a full turn of phi.
        return 1.0f + 0.15f * std::sin(6.0f * theta) * std::cos(5.0f * phi);
    };
    const auto point = [&](float theta, float phi) {
        const float r = radius(theta, phi);
        return Vec3{r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi), r * std::cos(theta)};
    };
    mesh.nodes.push_back(point(0.0f, 0.0f));
    for (int r = 1; r < rings; ++r) {
        const float theta = pi * static_cast<float>(r) / static_cast<float>(rings);
        for (int s = 0; s < segments; ++s) {
            mesh.nodes.push_back(point(theta, 2.0f * pi * static_cast<float>(s) / static_cast<float>(segments)));
        }
    }
    mesh.nodes.push_back(point(pi, 0.0f));
    const int south = static_cast<int>(mesh.nodes.size()) - 1;
    // Node 0 is the north pole, so ring r starts at 1 + (r - 1) * segments. The modulo closes the
    // seam: with 8 segments, ring(2, 8) is 9, the same node as ring(2, 0).
    const auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        mesh.triangles.push_back({0, ring(1, s), ring(1, s + 1)});
    }
    for (int r = 1; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            // Both triangles of a quad share the diagonal from (r, s) to (r + 1, s + 1).
            mesh.triangles.push_back({ring(r, s), ring(r + 1, s), ring(r + 1, s + 1)});
            mesh.triangles.push_back({ring(r, s), ring(r + 1, s + 1), ring(r, s + 1)});
        }
    }
    for (int s = 0; s < segments; ++s) {
        // The ring nodes run in reverse compared with the north cap, which keeps the winding
        // outward.
        mesh.triangles.push_back({south, ring(rings - 1, s + 1), ring(rings - 1, s)});
    }
    return mesh;
}

inline std::shared_ptr<const TriangularMesh> ToMesh(const MeshData& data) {
    return std::make_shared<const TriangularMesh>(data.nodes, data.triangles);
}

// The blob with about the requested number of triangles (within a few per cent).
inline MeshData BumpySphereWithTriangles(int triangles) {
    // At least 4 rings are used, so a request for 10 triangles still gives 4 x 8 segments and 48
    // triangles.
    const int rings = std::max(4, static_cast<int>(std::lround(std::sqrt(static_cast<double>(triangles) / 4.0))));
    return BumpySphere(rings, 2 * rings);
}

inline std::vector<Vec3> RandomPointsInBox(int n, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<Vec3> points(static_cast<size_t>(n));
    for (Vec3& p : points) {
        p = {u(rng), u(rng), u(rng)};
    }
    return points;
}

} // namespace tarvo::bench
