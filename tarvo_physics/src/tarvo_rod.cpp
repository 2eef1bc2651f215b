/*
 * Computes one reference axis per polyline element and binds a visual mesh to the resulting
 * element frames. An axis is picked on the first element and carried along the others by the
 * rotation between neighbouring tangents; on a closed loop a second pass turns the axes so that
 * the last one meets the first. The binding takes such axes as input, so they have to be generated
 * before it, and it stores the visual vertices in the frames of the elements their skinning names.
 */
#include "tarvo_rod.h"
#include "tarvo_core/geometry/vec3_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

namespace tarvo {

namespace {

using vec3::Cross;
using vec3::Dot;
using vec3::Length;
using vec3::Scale;
using vec3::Sub;
using vec3::Vec3;

// Rotation taking the unit vector p onto the unit vector q, applied to a:
// (c I + [v]x + v v^T / (1 + c)) a with v = p x q and c = p . q.
Vec3 Transport(const Vec3& p, const Vec3& q, const Vec3& a) {
    // When q is exactly opposite to p, v and the numerator of k are zero and 1 + c is zero too;
    // the clamp makes k 0 there, so the result is -a and not NaN.
    const Vec3 v = Cross(p, q);
    const float c = Dot(p, q);
    const Vec3 va = Cross(v, a);
    const float k = Dot(v, a) / std::max(1.0f + c, FLT_MIN);
    return {c * a[0] + va[0] + k * v[0], c * a[1] + va[1] + k * v[1], c * a[2] + va[2] + k * v[2]};
}

} // namespace

std::vector<NdArray<float, 3>> GenerateDiscreteBishopFrame(Span<const NdArray<float, 3>> nodes, bool isClosedLoop) {
    const int numNodes = static_cast<int>(nodes.size());
    TARVO_ASSERT_MSG(numNodes >= 2, "At least two nodes are required to generate a discrete frame.");
    if (numNodes < 2) {
        return {};
    }
    const int numElements = static_cast<int>(model::NumPolylineElements(nodes.size(), isClosedLoop));
    std::vector<Vec3> axes(numElements, Vec3{0.0f, 0.0f, 0.0f});
    const auto tangent = [&](int e) {
        // The modulo matters only for the closing element of a loop, whose end node wraps to node
        // 0.
        const Vec3 d = Sub(nodes[(e + 1) % numNodes], nodes[e]);
        return Scale(d, 1.0f / Length(d));
    };

    const Vec3 t0 = tangent(0);
    // Each cross product is perpendicular to t0, and the longest comes from the coordinate axis
    // least aligned with it, which normalises most accurately. For t0 = (1, 0, 0) the squared
    // lengths are 0, 1 and 1; the strict comparison keeps k = 1, so the first axis is (0, 0, 1).
    const Vec3 candidates[3] = {Cross(t0, {1.0f, 0.0f, 0.0f}), Cross(t0, {0.0f, 1.0f, 0.0f}),
                                Cross(t0, {0.0f, 0.0f, 1.0f})};
    int best = -1;
    for (int k = 0; k < 3; ++k) {
        const float lengthSq = Dot(candidates[k], candidates[k]);
        if (lengthSq > 0.0f && (best < 0 || lengthSq > Dot(candidates[best], candidates[best]))) {
            best = k;
        }
    }
    // A zero-length first element makes t0 NaN, no candidate passes the test, and the first axis
    // stays zero.
    if (best >= 0) {
        axes[0] = Scale(candidates[best], 1.0f / (Length(candidates[best]) + FLT_MIN));
    }

    float totalLength = Length(Sub(nodes[1 % numNodes], nodes[0]));
    Vec3 previous = t0;
    for (int e = 1; e < numElements; ++e) {
        const Vec3 t = tangent(e);
        // The smallest rotation between the two tangents keeps the axis perpendicular to the new
        // tangent and adds no twist about it.
        axes[e] = Transport(previous, t, axes[e - 1]);
        totalLength += Length(Sub(nodes[(e + 1) % numNodes], nodes[e]));
        previous = t;
    }

    if (isClosedLoop && numElements >= 2) {
        // Carries the last axis across the seam onto element 0. phi is then the signed angle about
        // t0 from the first axis to the carried one, which is the twist gathered in one trip round
        // the loop.
        const Vec3 closing = Transport(previous, t0, axes[numElements - 1]);
        const float phi = std::atan2(Dot(closing, Cross(t0, axes[0])), Dot(closing, axes[0]));
        if (std::fabs(phi) > 1e-6f) {
            float summed = Length(Sub(nodes[1], nodes[0]));
            for (int e = 1; e < numElements; ++e) {
                summed += Length(Sub(nodes[(e + 1) % numNodes], nodes[e]));
                // Element e turns back by the share of phi that matches the length up to its end.
                // With four equal edges, elements 1, 2 and 3 turn by -phi/2, -3phi/4 and -phi; the
                // last takes the whole angle, so carrying it over the seam lands on the unturned
                // first axis.
                const float theta = -phi * summed / totalLength;
                const Vec3 t = tangent(e);
                // The axis is perpendicular to t, so a rotation about t needs only the cosine and
                // sine terms.
                const Vec3 ta = Cross(t, axes[e]);
                const float c = std::cos(theta);
                const float s = std::sin(theta);
                axes[e] = {axes[e][0] * c + ta[0] * s, axes[e][1] * c + ta[1] * s, axes[e][2] * c + ta[2] * s};
            }
        }
    }
    return axes;
}

std::shared_ptr<const RodVisualMeshEmbeddingData>
ComputeRodVisualMeshEmbedding(Span<const NdArray<float, 3>> nodes, Span<const NdArray<float, 3>> frameAxes,
                              const TriangularMesh& visualMesh, SkinningData&& skinning, bool isClosedLoop) {
    const int numNodes = static_cast<int>(nodes.size());
    const int numElements = numNodes - (isClosedLoop ? 0 : 1);
    TARVO_ASSERT_MSG(isize(frameAxes) == numElements,
                     "frameAxes must have one entry per polyline element (caller should generate if needed)");

    auto data = std::make_shared<RodVisualMeshEmbeddingData>();
    data->weightsPerNode = skinning.weightsPerNode;
    data->indices = std::move(skinning.indices);
    data->weights = std::move(skinning.weights);

    const std::vector<NdArray<float, 3>>& positions = visualMesh.GetCoordinates();
    const int64_t numInfluences = std::max<int64_t>(data->weightsPerNode, 0) * static_cast<int64_t>(positions.size());
    // The influences index the vertex and element arrays directly: a skinning that does not match
    // the mesh or names an element the rod lacks would read outside them.
    TARVO_ASSERT_MSG(static_cast<int64_t>(data->indices.size()) >= numInfluences &&
                         static_cast<int64_t>(data->weights.size()) >= numInfluences,
                     "Visual mesh skinning must hold weightsPerNode entries per visual vertex.");
    data->localCoordinates.Resize(static_cast<size_t>(numInfluences), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
    data->inverseElementLengths.Resize(static_cast<size_t>(std::max(numElements, 0)), 0.0f);

    for (int e = 0; e < numElements; ++e) {
        data->inverseElementLengths[e] = 1.0f / Length(Sub(nodes[(e + 1) % numNodes], nodes[e]));
    }
    for (int64_t i = 0; i < numInfluences; ++i) {
        const int g = data->indices[i];
        TARVO_ASSERT_MSG(g >= 0 && g < numElements,
                         "Visual mesh skinning names an element the polyline does not have.");
        const Vec3& a = nodes[g];
        const Vec3& b = nodes[(g + 1) % numNodes];
        const Vec3 tangent = Scale(Sub(b, a), data->inverseElementLengths[g]);
        const Vec3& d1 = frameAxes[g];
        const Vec3 midpoint = Scale(vec3::Add(a, b), 0.5f);
        // Influences are stored vertex by vertex: with four per vertex, influence 9 belongs to
        // vertex 2. With zero per vertex the loop does not run, so the division is not reached.
        const Vec3 r = Sub(positions[i / data->weightsPerNode], midpoint);
        data->localCoordinates[i] = {Dot(tangent, r), Dot(d1, r), Dot(Cross(tangent, d1), r)};
    }
    return data;
}

} // namespace tarvo
