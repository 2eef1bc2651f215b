#pragma once

// Blended actors of the tests: a soft cube part with a skin made of the cube's boundary triangles,
// each skin node taking the cube node at its place.

#include <array>
#include <map>
#include <set>
#include <vector>

#include "tarvo_core/geometry/model_data.h"

namespace tarvo::testing {

// The boundary triangles of a tetrahedral mesh, oriented outwards, over the boundary nodes in
// ascending order of their volume node: skin node t is volume node volumeNode[t].
struct BoundarySkin {
    MeshData mesh;
    std::vector<int32_t> volumeNode;
};

inline BoundarySkin BoundaryOf(const MeshData& tets) {
    const auto& x = tets.coordinates;
    std::map<std::array<int32_t, 3>, std::pair<std::array<int32_t, 3>, int>> faces;
    static const int kFace[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    for (size_t e = 0; 4 * e < tets.connectivity.size(); ++e) {
        const int32_t* v = &tets.connectivity[4 * e];
        for (int f = 0; f < 4; ++f) {
            std::array<int32_t, 3> tri{v[kFace[f][0]], v[kFace[f][1]], v[kFace[f][2]]};
            // Outwards: away from the opposite vertex.
            const int32_t opposite = v[f];
            float a[3], b[3], d[3];
            for (int k = 0; k < 3; ++k) {
                a[k] = x[size_t(3 * tri[1] + k)] - x[size_t(3 * tri[0] + k)];
                b[k] = x[size_t(3 * tri[2] + k)] - x[size_t(3 * tri[0] + k)];
                d[k] = x[size_t(3 * opposite + k)] - x[size_t(3 * tri[0] + k)];
            }
            const float n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] > 0.0f) {
                std::swap(tri[1], tri[2]);
            }
            std::array<int32_t, 3> key = tri;
            std::sort(key.begin(), key.end());
            auto& entry = faces[key];
            entry.first = tri;
            ++entry.second;
        }
    }
    std::set<int32_t> used;
    for (const auto& [key, entry] : faces) {
        if (entry.second == 1) {
            used.insert(key.begin(), key.end());
        }
    }
    BoundarySkin skin;
    std::map<int32_t, int32_t> skinOf;
    for (const int32_t v : used) {
        skinOf[v] = int32_t(skin.volumeNode.size());
        skin.volumeNode.push_back(v);
        for (int k = 0; k < 3; ++k) {
            skin.mesh.coordinates.push_back(x[size_t(3 * v + k)]);
        }
    }
    skin.mesh.nodesPerElement = 3;
    for (const auto& [key, entry] : faces) {
        if (entry.second == 1) {
            for (const int32_t v : entry.first) {
                skin.mesh.connectivity.push_back(skinOf[v]);
            }
        }
    }
    // The volume mesh's skinning, node by node.
    if (tets.skinning.has_value()) {
        SkinningData skinning;
        skinning.weightsPerNode = tets.skinning->weightsPerNode;
        for (const int32_t v : skin.volumeNode) {
            for (int32_t k = 0; k < skinning.weightsPerNode; ++k) {
                skinning.indices.push_back(tets.skinning->indices[size_t(v * skinning.weightsPerNode + k)]);
                skinning.weights.push_back(tets.skinning->weights[size_t(v * skinning.weightsPerNode + k)]);
            }
        }
        skin.mesh.skinning = skinning;
    }
    return skin;
}

// The blending record of one source shape: skin node t takes weightOf(t) of its volume node.
template <typename WeightOf>
BlendingData BlendingFrom(const BoundarySkin& skin, const char* source, WeightOf weightOf) {
    BlendingData record;
    record.sourceShape = DynamicString(source);
    for (size_t t = 0; t < skin.volumeNode.size(); ++t) {
        record.indices.push_back(0);
        record.indices.push_back(skin.volumeNode[t]);
        record.weights.push_back(0.0f);
        record.weights.push_back(weightOf(int32_t(t)));
    }
    return record;
}

} // namespace tarvo::testing
