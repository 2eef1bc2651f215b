// Nodes and elements: constrained nodes, elastic energy and quadrature points.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

constexpr uint32_t kBcNodeColor = 0xff00ff00u;
constexpr float kBcCubeHalfExtent = 0.002f;

// The energy above the undeformed mesh's at which the wireframe turns fully red.
constexpr float kElasticEnergyRange = 0.1f;

constexpr float kQuadraturePointRadius = 0.0004f;

// The Frobenius norm of the identity: an undeformed element.
constexpr float kUndeformedGradientNorm = 1.7320508f;

void DrawActorNodeBCs(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const CDofPositionsBC& bc = registry.get<CDofPositionsBC>(e);
    // A node is held when its three position DOFs are, one after another; a lone DOF has no point.
    const size_t n = std::min(bc.dofIndices.size(), bc.dofValues.size());
    for (size_t i = 0; i + 2 < n;) {
        const int32_t dof = bc.dofIndices[i];
        if (dof >= 0 && dof % 3 == 0 && bc.dofIndices[i + 1] == dof + 1 && bc.dofIndices[i + 2] == dof + 2) {
            collector.DrawCube({bc.dofValues[i], bc.dofValues[i + 1], bc.dofValues[i + 2]}, kBcCubeHalfExtent,
                               kBcNodeColor);
            i += 3;
        } else {
            ++i;
        }
    }
}

void ActivateMeshEnergy(Registry& registry, entt::entity e, bool active) {
    HoldQuery(registry, e, QueryType::NodePositions, active);
    AddRemoveOrRefComponentsForQuery(registry, e, QueryType::ElasticEnergy, active, false);
}

// Into [0, 1], NaN to 0, so that the colour channels always convert to integers.
float Saturate(float v) {
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// Green at the undeformed energy, yellow halfway up the range, red at its top.
uint32_t ElasticEnergyColor(float energy, float restEnergy) {
    const float x = (energy - restEnergy) / kElasticEnergyRange;
    const float t = Saturate(2.0f * x);
    const float s = Saturate(2.0f * (x - 0.5f));
    const auto red = static_cast<uint32_t>(255.0f * t);
    const auto green = static_cast<uint32_t>(255.0f * (1.0f - s));
    return 0xFF000000u | (green << 8) | red;
}

void DrawMeshEnergy(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* nodes = registry.try_get<CQueryNodePositions>(e);
    const auto* energy = registry.try_get<CQueryElasticEnergy>(e);
    const auto& mesh = registry.get<CSimplicialMesh>(e).mesh;
    if (nodes == nullptr || nodes->nodePositions.empty() || energy == nullptr || !energy->isValid || mesh == nullptr) {
        return;
    }
    collector.DrawIndexedLines(AsPoints(nodes->nodePositions), AsEdges(mesh->GetBoundaryEdges()),
                               ElasticEnergyColor(energy->energy, energy->restEnergy), TransformRT{});
}

void ActivateQuadraturePoints(Registry& registry, entt::entity e, bool active) {
    AddRemoveOrRefComponentsForQuery(registry, e, QueryType::ElementsDeformationGradient, active, false);
    HoldComponent<CQueryQuadraturePointsPosition>(registry, e, active);
}

void DrawQuadraturePoints(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const auto* quadrature = registry.try_get<CQueryQuadraturePointsPosition>(e);
    // No points yet (the query fills them after a step): nothing to draw, whatever the gradients.
    if (quadrature == nullptr || quadrature->positions.empty()) {
        return;
    }
    const Span<const Vec3> points = AsPoints(quadrature->positions);
    const auto* gradients = registry.try_get<CQueryElementsDeformationGradient>(e);
    if (gradients == nullptr || gradients->deformationGradients.empty()) {
        for (const Vec3& p : points) {
            collector.DrawSphere({p, kQuadraturePointRadius, kOpaqueRed});
        }
        return;
    }
    // One 3 x 3 gradient per quadrature point.
    const Span<const NdArray<float, 9>> deformationGradients(
        reinterpret_cast<const NdArray<float, 9>*>(gradients->deformationGradients.data()),
        gradients->deformationGradients.size() / 9);
    TARVO_ASSERT_MSG(deformationGradients.size() == points.size(),
                     "Mismatching number of quadrature points for deformation gradient and positions");
    for (size_t i = 0; i < std::min(deformationGradients.size(), points.size()); ++i) {
        float sum = 0.0f;
        for (const float f : deformationGradients[i]) {
            sum += f * f;
        }
        // Grows with the distance of the norm from the undeformed one, either way.
        const float radius =
            kQuadraturePointRadius * (1.0f + 100.0f * std::sqrt(std::fabs(std::sqrt(sum) - kUndeformedGradientNorm)));
        collector.DrawSphere({points[i], radius, kOpaqueRed});
    }
}

void RegisterDebugDrawSystem_ActorNodeBCs(DebugDrawInternal& d) {
    d.RegisterSystem(World("Actor Node BCs", "Draw little boxes for each soft node with a boundary condition.", 0.0f,
                           &DrawActorNodeBCs),
                     entt::get<CDofPositionsBC, TagSoftActor>);
}

void RegisterDebugDrawSystem_MeshEnergy(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Mesh Elastic Energy",
                      "Draw wireframe triangles for the boundary of the actor's volume mesh.\nColor mesh based "
                      "on the elastic energy.",
                      0.0f, &DrawMeshEnergy),
                &ActivateMeshEnergy),
        entt::get<CSimplicialMesh>);
}

void RegisterDebugDrawSystem_QuadraturePoints(DebugDrawInternal& d) {
    d.RegisterSystem(
        Holding(Local("Actor Quadrature Points",
                      "Draw a little red sphere at each quadrature point and deform according to def gradient", 0.0f,
                      &DrawQuadraturePoints),
                &ActivateQuadraturePoints),
        entt::get<CContactSamples<TimeStep::Current>>);
}

} // namespace

void RegisterNodeSystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_ActorNodeBCs(d);
    RegisterDebugDrawSystem_MeshEnergy(d);
    RegisterDebugDrawSystem_QuadraturePoints(d);
}

} // namespace tarvo::debug_draw_systems
