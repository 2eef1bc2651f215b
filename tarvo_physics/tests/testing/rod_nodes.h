#pragma once

#include <vector>

#include "actor/tarvo_polyline_mesh.h"
#include "rod/tarvo_rod.h"

// Where a rod's nodes are, which its actor has no query for.
namespace tarvo::testing {

// The rod's nodes in its own frame, three floats a node: its polyline moved by its current
// displacements (four entries a node, the position's three and the twist).
inline std::vector<float> RodNodesLocal(const entt::basic_registry<entt::entity>& reg, entt::entity rod) {
    const CPolylineMesh& polyline = reg.get<CPolylineMesh>(rod);
    const float* u = reg.get<CRodPose<TimeStep::Current>>(rod).value.displacements.Data();
    std::vector<float> local;
    for (size_t i = 0; i < polyline.nodes.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            local.push_back(polyline.nodes[i][k] + u[4 * i + k]);
        }
    }
    return local;
}

} // namespace tarvo::testing
