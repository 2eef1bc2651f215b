#pragma once

// Robots and skin meshes of the robot tests: a chain of links, a box of tetrahedra or the
// triangles of a box's surface.

#include <cstdint>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "testing/context_fixtures.h"

namespace tarvo::testing {

// A chain: link i hangs off link i - 1 through joints[i], made by makeLink(parent).
template <class MakeLink>
ArticulatedActorParams ChainOf(const std::vector<ArticulatedJointParams>& joints, MakeLink makeLink) {
    ArticulatedActorParams params;
    for (size_t i = 0; i < joints.size(); ++i) {
        params.joints.push_back(joints[i]);
        params.links.push_back(makeLink(int32_t(i) - 1));
    }
    return params;
}

// cells x size box of tetrahedra from the origin, moved by shift.
inline MeshData SkinTetMesh(NdArray<int, 3> cells, NdArray<float, 3> size, NdArray<float, 3> shift) {
    auto [nodes, tets] = UniformCubeTetMeshData(cells, size);
    for (NdArray<float, 3>& p : nodes) {
        for (int k = 0; k < 3; ++k) {
            p[k] += shift[k];
        }
    }
    MeshData mesh;
    mesh.nodesPerElement = 4;
    mesh.coordinates = Flatten(nodes);
    mesh.connectivity = Flatten(tets);
    return mesh;
}

// The mesh with every node on bone 0 alone.
inline MeshData OnBoneZero(MeshData mesh) {
    SkinningData skinning;
    skinning.weightsPerNode = 1;
    for (size_t v = 0; v < mesh.coordinates.size() / 3; ++v) {
        skinning.indices.push_back(0);
        skinning.weights.push_back(1.0f);
    }
    mesh.skinning = skinning;
    return mesh;
}

// The surface of the box [lo, hi]: 8 nodes, 12 triangles.
inline MeshData SkinTriMesh(NdArray<float, 3> lo, NdArray<float, 3> hi) {
    return BoxSurfaceMeshData(lo, {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

} // namespace tarvo::testing
