#pragma once

#include <cmath>
#include <limits>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"

namespace tarvo {

// Pseudo-normals of one triangle's features for the sign of a closest-point query: the normals
// of its nodes 0, 1, 2 and of its edges node0-node1, node1-node2, node2-node0. sign (output) is
// preset to 1 and written when computeSign is set.
struct TriangleFeatureNormals {
    Simd<float, 4> vertexNormals[3]{};
    Simd<float, 4> edgeNormals[3]{};
    bool computeSign = false;
    float sign = 1.0f;
};

namespace point_triangle_detail {

constexpr float kTinyFloat = 1.17549435e-38f;

struct V3 {
    float x, y, z;
};
inline V3 Sub(const Simd<float, 4>& a, const Simd<float, 4>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline V3 Sub(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline float Dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline V3 Cross(V3 a, V3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline V3 ToV3(const Simd<float, 4>& a) {
    return {a[0], a[1], a[2]};
}
inline float Clamp01(float t) {
    // NaN stays NaN, as in min(max(t, 0), 1) evaluated with the NaN on the left.
    return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

// Squared distance to the closest point of segment (a, b) along edge e = b - a's direction,
// parameterised as x = t a + (1 - t) b with t = clamp((b - p) . (b - a) / |b - a|^2).
inline float EdgeDistanceSqr(V3 p, V3 a, V3 b, V3 e, float& t) {
    // e runs from a to b.
    // max(e . e, tiny), with tiny for a NaN length as well.
    const float lengthSqr = Dot(e, e);
    t = Clamp01(Dot(Sub(b, p), e) / (lengthSqr > kTinyFloat ? lengthSqr : kTinyFloat));
    const float s = 1.0f - t;
    const V3 x{t * a.x + s * b.x, t * a.y + s * b.y, t * a.z + s * b.z};
    const V3 d = Sub(p, x);
    return Dot(d, d);
}

} // namespace point_triangle_detail

// Squared distance from p to the closest point of the triangle (v0, v1, v2): the projection on
// the plane when it falls on the triangle (border included), otherwise the nearest point of the
// edges the point lies outside of (in edge order 0, 1, 2; a later edge wins only when strictly
// nearer). The fourth lanes are ignored. Writes the barycentric weights of the closest point
// (v0, v1, v2, and v2's repeated) to outBarycentric when given, and the sign from the
// pseudo-normal of the closest feature when normals->computeSign is set. A degenerate triangle
// gives NaN.
inline float ClosestPointOnTriangle(const Simd<float, 4>& point, const Simd<float, 4>& v0, const Simd<float, 4>& v1,
                                    const Simd<float, 4>& v2, TriangleFeatureNormals* normals, float* outBarycentric) {
    using namespace point_triangle_detail;
    const V3 p = ToV3(point);
    const V3 a = ToV3(v0);
    const V3 b = ToV3(v1);
    const V3 c = ToV3(v2);
    const V3 e0 = Sub(b, a);
    const V3 e1 = Sub(c, b);
    const V3 e2 = Sub(a, c);
    const V3 n = Cross(e0, e1);
    const V3 pa = Sub(p, a);
    const V3 pb = Sub(p, b);
    const V3 pc = Sub(p, c);
    const bool out0 = Dot(pa, Cross(e0, n)) > 0.0f;
    const bool out1 = Dot(pb, Cross(e1, n)) > 0.0f;
    const bool out2 = Dot(pc, Cross(e2, n)) > 0.0f;
    const bool wantSign = normals != nullptr && normals->computeSign;

    if (!out0 && !out1 && !out2) {
        const float nLength = std::sqrt(Dot(n, n));
        const V3 unit{n.x / nLength, n.y / nLength, n.z / nLength};
        const float s = Dot(pa, unit);
        if (outBarycentric != nullptr) {
            const V3 q{p.x - s * unit.x, p.y - s * unit.y, p.z - s * unit.z};
            const V3 c0 = Cross(Sub(q, c), e1);
            const V3 c1 = Cross(Sub(q, a), e2);
            const float b0 = std::sqrt(Dot(c0, c0)) / nLength;
            const float b1 = std::sqrt(Dot(c1, c1)) / nLength;
            const float b2 = 1.0f - b0 - b1;
            outBarycentric[0] = b0;
            outBarycentric[1] = b1;
            outBarycentric[2] = b2;
            outBarycentric[3] = b2;
        }
        if (wantSign) {
            normals->sign = s >= 0.0f ? 1.0f : -1.0f;
        }
        return s * s;
    }

    float best = std::numeric_limits<float>::infinity();
    int bestEdge = -1;
    float bestT = 0.0f;
    float t = 0.0f;
    if (out0) {
        const float d = EdgeDistanceSqr(p, a, b, e0, t);
        if (d < best) {
            best = d;
            bestEdge = 0;
            bestT = t;
        }
    }
    if (out1) {
        const float d = EdgeDistanceSqr(p, b, c, e1, t);
        if (d < best) {
            best = d;
            bestEdge = 1;
            bestT = t;
        }
    }
    if (out2) {
        const float d = EdgeDistanceSqr(p, c, a, e2, t);
        if (d < best) {
            best = d;
            bestEdge = 2;
            bestT = t;
        }
    }
    if (outBarycentric != nullptr) {
        float w[3] = {0.0f, 0.0f, 0.0f};
        if (bestEdge >= 0) {
            w[bestEdge] = bestT;
            w[(bestEdge + 1) % 3] = 1.0f - bestT;
        }
        outBarycentric[0] = w[0];
        outBarycentric[1] = w[1];
        outBarycentric[2] = w[2];
        outBarycentric[3] = w[2];
    }
    if (wantSign && bestEdge >= 0) {
        const V3 corners[3] = {a, b, c};
        const float u = 1.0f - bestT;
        float product;
        if (u == 1.0f || u == 0.0f) {
            // The closest point is an end vertex: the edge's second corner when u = 1.
            const int vertex = u == 1.0f ? (bestEdge + 1) % 3 : bestEdge;
            product = Dot(Sub(p, corners[vertex]), ToV3(normals->vertexNormals[vertex]));
        } else {
            product = Dot(Sub(p, corners[bestEdge]), ToV3(normals->edgeNormals[bestEdge]));
        }
        normals->sign = product >= 0.0f ? 1.0f : -1.0f;
    }
    return best;
}

// Every lane holds the squared distance from point to the triangle (a, b, c).
inline Simd<float, 4> PointTriangleDistanceSqr(const Simd<float, 4>& point, const Simd<float, 4>& a,
                                               const Simd<float, 4>& b, const Simd<float, 4>& c) {
    return Simd<float, 4>::Splat(ClosestPointOnTriangle(point, a, b, c, nullptr, nullptr));
}

} // namespace tarvo
