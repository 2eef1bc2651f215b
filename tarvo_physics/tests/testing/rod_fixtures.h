#pragma once

#include <vector>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"

namespace tarvo::testing {

// A straight three-node rod named "rod" from start along +x, nodes `spacing` apart: 0.1 kg/m and
// stiff enough to keep its shape.
inline experimental::RodActorParams ThreeNodeRod(Context* context, const NdArray<float, 3>& start, float spacing,
                                                 Error& error) {
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back({start[0] + spacing * float(i), start[1], start[2]});
    }
    experimental::RodActorParams rod;
    rod.name = "rod";
    rod.material.linearDensity = 0.1f;
    rod.material.rotationalInertia = 1e-4f;
    rod.material.axialStiffness = 1e5f;
    rod.material.torsionalStiffness = 10.0f;
    rod.material.flexuralStiffness = {12.0f, 12.0f};
    rod.shape = experimental::CreatePolylineShape(context, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                  Span<const NdArray<float, 3>>(), false, error);
    return rod;
}

} // namespace tarvo::testing
