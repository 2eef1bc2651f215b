/*
 * Gives the geometry tests their shared inputs and reference answers: random points, closed
 * triangle meshes with outward winding, round trips through the JSON and byte forms, and a
 * brute-force distance from a point to a triangle. The save and load templates look up the type's
 * reflection info through RIdidiveTypeTraits, so one template serves any reflected struct. The
 * mesh builders list nodes and triangles in a fixed order, and some tests pick faces by that
 * position.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/reflection.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "utils/assert_recorder.h"

namespace tarvo::testing {

using Vec3 = NdArray<float, 3>;
using Tri = NdArray<int, 3>;

template <typename T> std::string SaveJson(const T& object) {
    return RIdidive::detail::SaveToJsonString(&object, RIdidiveTypeTraits<T>::GetTypeInfo(), false);
}
// The number of issues found while reading.
template <typename T> int LoadJson(T& object, const std::string& text) {
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&object, RIdidiveTypeTraits<T>::GetTypeInfo(), text,
                                         RIdidive::DeserializeFlags(3), issues);
    return issues;
}
// True only when writing works, reading works and the reader has used up the whole buffer. The
// last condition catches a reader that stops early, which would otherwise pass with a half-filled
// object.
template <typename T> bool BytesRoundTrip(const T& object, T& back) {
    RIdidive::VecStreamWriter writer;
    if (!RIdidive::detail::ToBytes(&object, RIdidiveTypeTraits<T>::GetTypeInfo(), writer)) {
        return false;
    }
    RIdidive::SpanStreamReader reader(writer.GetBytes());
    return RIdidive::detail::FromBytes(reader, &back, RIdidiveTypeTraits<T>::GetTypeInfo()) && !reader.HasUnreadBytes();
}

// Coordinates are drawn in x, y, z order, since a braced list is evaluated left to right. The call
// advances the caller's generator, so adding or moving a call changes the points of later ones. n
// must not be negative, because it is cast to size_t.
inline std::vector<Vec3> RandomPoints(std::mt19937& rng, int n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<Vec3> points(static_cast<size_t>(n));
    for (Vec3& p : points) {
        p = {u(rng), u(rng), u(rng)};
    }
    return points;
}

inline Simd<float, 4> Four(const Vec3& p) {
    return {p[0], p[1], p[2], 0.0f};
}

// Closed unit cube [0, 1]^3 with outward triangles, 8 nodes and 12 triangles.
inline std::shared_ptr<const TriangularMesh> UnitCubeMesh() {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    // Two triangles per face, in the order z=0, z=1, y=0, x=1, y=1, x=0. Tests drop a face by its
    // index (0 and 1 are the bottom, 2 and 3 the top), so keep this order. Winding example: {0, 2,
    // 1} has edges (1,1,0) and (1,0,0), whose cross product is (0,0,-1), pointing out of the
    // bottom.
    const std::vector<Tri> triangles = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    return std::make_shared<const TriangularMesh>(nodes, triangles);
}

// Closed UV sphere of the given radius and centre, outward triangles.
inline std::shared_ptr<const TriangularMesh> SphereMesh(int rings, int segments, float radius, const Vec3& centre) {
    std::vector<Vec3> nodes;
    std::vector<Tri> triangles;
    const float pi = 3.14159265f;
    // Node 0 is the north pole, then come rings - 1 rows of `segments` nodes, then the south pole.
    // With 20 rings and 40 segments that makes 2 + 19 * 40 = 762 nodes.
    nodes.push_back({centre[0], centre[1], centre[2] + radius});
    for (int r = 1; r < rings; ++r) {
        const float theta = pi * static_cast<float>(r) / static_cast<float>(rings);
        for (int s = 0; s < segments; ++s) {
            const float phi = 2.0f * pi * static_cast<float>(s) / static_cast<float>(segments);
            nodes.push_back({centre[0] + radius * std::sin(theta) * std::cos(phi),
                             centre[1] + radius * std::sin(theta) * std::sin(phi),
                             centre[2] + radius * std::cos(theta)});
        }
    }
    nodes.push_back({centre[0], centre[1], centre[2] - radius});
    const int south = static_cast<int>(nodes.size()) - 1;
    // The modulo closes each row on itself: with 40 segments, ring(2, 40) is 41, the same node as
    // ring(2, 0), so no seam is left open.
    const auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        triangles.push_back({0, ring(1, s), ring(1, s + 1)});
    }
    for (int r = 1; r + 1 < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            triangles.push_back({ring(r, s), ring(r + 1, s), ring(r + 1, s + 1)});
            triangles.push_back({ring(r, s), ring(r + 1, s + 1), ring(r, s + 1)});
        }
    }
    for (int s = 0; s < segments; ++s) {
        // s + 1 comes before s here, the reverse of the north cap, because this fan is seen from
        // below and must still face outward.
        triangles.push_back({south, ring(rings - 1, s + 1), ring(rings - 1, s)});
    }
    return std::make_shared<const TriangularMesh>(nodes, triangles);
}

// Squared distance from p to the triangle by dense sampling plus the exact edge and plane
// candidates: an independent reference for the closest-point routine.
inline float ReferenceTriangleDistanceSqr(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const auto dist2 = [&](const double x[3]) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
            s += (p[k] - x[k]) * (p[k] - x[k]);
        }
        return s;
    };
    double best = 1e300;
    // Segments, exactly.
    const Vec3* corners[3] = {&a, &b, &c};
    for (int e = 0; e < 3; ++e) {
        const Vec3& u = *corners[e];
        const Vec3& v = *corners[(e + 1) % 3];
        double d[3], w[3];
        double dd = 0.0, dw = 0.0;
        for (int k = 0; k < 3; ++k) {
            d[k] = static_cast<double>(v[k]) - u[k];
            w[k] = static_cast<double>(p[k]) - u[k];
            dd += d[k] * d[k];
            dw += d[k] * w[k];
        }
        // An edge of zero length has dd == 0; t = 0 then measures to its endpoint instead of
        // dividing by zero.
        const double t = dd > 0.0 ? std::fmin(std::fmax(dw / dd, 0.0), 1.0) : 0.0;
        double x[3];
        for (int k = 0; k < 3; ++k) {
            x[k] = u[k] + t * d[k];
        }
        best = std::fmin(best, dist2(x));
    }
    // Interior: projection when its barycentric coordinates are inside.
    double e0[3], e1[3], w[3];
    for (int k = 0; k < 3; ++k) {
        e0[k] = static_cast<double>(b[k]) - a[k];
        e1[k] = static_cast<double>(c[k]) - a[k];
        w[k] = static_cast<double>(p[k]) - a[k];
    }
    const double d00 = e0[0] * e0[0] + e0[1] * e0[1] + e0[2] * e0[2];
    const double d01 = e0[0] * e1[0] + e0[1] * e1[1] + e0[2] * e1[2];
    const double d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
    const double d20 = w[0] * e0[0] + w[1] * e0[1] + w[2] * e0[2];
    const double d21 = w[0] * e1[0] + w[1] * e1[1] + w[2] * e1[2];
    // This is the squared length of e0 x e1, so it is zero for a triangle without area, and the
    // edge candidates alone then decide the result.
    const double denom = d00 * d11 - d01 * d01;
    if (denom > 0.0) {
        const double v = (d11 * d20 - d01 * d21) / denom;
        const double ww = (d00 * d21 - d01 * d20) / denom;
        // For a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.25, 0.25, 2), v and ww are both
        // 0.25, the foot point is (0.25, 0.25, 0) and the squared distance is 4. With a foot point
        // outside the triangle, the nearest point lies on an edge and is already in best.
        if (v >= 0.0 && ww >= 0.0 && v + ww <= 1.0) {
            double x[3];
            for (int k = 0; k < 3; ++k) {
                x[k] = a[k] + v * e0[k] + ww * e1[k];
            }
            best = std::fmin(best, dist2(x));
        }
    }
    return static_cast<float>(best);
}

} // namespace tarvo::testing
