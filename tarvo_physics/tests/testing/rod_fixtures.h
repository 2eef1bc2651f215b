#pragma once

#include <vector>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo::testing {

// The drape benchmarks' rod: 0.1 kg/m, soft in bending and twist (0.01), axial 1e4, mass damping 1.
inline experimental::RodMaterialParams DrapeRodMaterial() {
    experimental::RodMaterialParams m;
    m.linearDensity = 0.1f;
    m.rotationalInertia = 1e-5f;
    m.axialStiffness = 1e4f;
    m.torsionalStiffness = 0.01f;
    m.flexuralStiffness = {0.01f, 0.01f};
    m.massDampingCoefficient = 1.0f;
    m.stiffnessDampingCoefficient = 0.0f;
    return m;
}

// A beam that keeps its shape: 0.1 kg/m, axial 1e5, torsion 10, bending 12, mass damping 2.
inline experimental::RodMaterialParams BeamRodMaterial() {
    experimental::RodMaterialParams m;
    m.linearDensity = 0.1f;
    m.rotationalInertia = 1e-4f;
    m.axialStiffness = 1e5f;
    m.torsionalStiffness = 10.0f;
    m.flexuralStiffness = {12.0f, 12.0f};
    m.massDampingCoefficient = 2.0f;
    m.stiffnessDampingCoefficient = 0.0f;
    return m;
}

// The rod benchmark's pinned rod: 0.1 kg/m, stiff along its length (1e4), bending and twisting
// stiffness `bending` (1e-4 makes it a rope), rotational inertia 1e-6, undamped.
inline experimental::RodMaterialParams PinnedRodMaterial(float bending = 1e-4f) {
    experimental::RodMaterialParams m;
    m.linearDensity = 0.1f;
    m.axialStiffness = 1e4f;
    m.flexuralStiffness = {bending, bending};
    m.torsionalStiffness = bending;
    m.rotationalInertia = 1e-6f;
    return m;
}

// A rod along the nodes under gravity, its first node's position held where it is (its frame
// free). Null, with the error set, on failure.
inline Actor* AddRodHeldAtItsFirstNode(Scene* scene, const std::vector<NdArray<float, 3>>& nodes,
                                       const experimental::RodMaterialParams& material, Error& error) {
    experimental::RodActorParams params;
    params.shape = experimental::CreatePolylineShape(scene->GetContext(),
                                                     Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                     Span<const NdArray<float, 3>>(), false, error);
    params.material = material;
    params.hasGravity = true;
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    if (rod == nullptr || nodes.empty()) {
        return rod;
    }
    const int held[3] = {0, 1, 2};
    rod->AddPersistentBoundaryConditionDofsWorld(Span<const int>(held, 3), Span<const float>(nodes[0].data(), 3),
                                                 error);
    return error.IsOK() ? rod : nullptr;
}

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

// The drape benchmarks' rod named "rod" along the given nodes: the drape material, two Gauss
// points a segment as contact samples, under gravity.
inline experimental::RodActorParams DrapeRod(Context* context, const std::vector<NdArray<float, 3>>& nodes,
                                             Error& error) {
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(context, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                     Span<const NdArray<float, 3>>(), false, error);
    params.material = DrapeRodMaterial();
    params.segmentElementType = SegmentElementType::P1Q2;
    params.hasGravity = true;
    return params;
}

} // namespace tarvo::testing
