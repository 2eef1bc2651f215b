// Sample hierarchies of sample meshes: distance samples, proxy values and the tree.

#include "debug/tarvo_debug_draw_system_helpers.h"

namespace tarvo::debug_draw_systems {
namespace {

constexpr float kSampleMeshSphereRadius = 0.01f;

// The sample-mesh hierarchy of a hyper-reduced actor is kept in world coordinates; drawLocal maps
// points out of the actor frame, so each point goes into that frame first.
Vec3 IntoActorFrame(const TransformRT& worldFromLocal, const Vec3& world) {
    const Vec3 shifted{world[0] - worldFromLocal.translation[0], world[1] - worldFromLocal.translation[1],
                       world[2] - worldFromLocal.translation[2]};
    return worldFromLocal.rotation.Conjugate().Rotate(shifted);
}

// The actor's sample-mesh hierarchy when it has one with at least one node.
const ContactSamplesBsh* SampleMeshBsh(const Registry& registry, entt::entity e,
                                       const rom::hyper::DynamicSampleMeshBshManager** outManager) {
    const auto* found = registry.try_get<rom::hyper::CDynamicSampleMeshBshManager>(e);
    if (found == nullptr || found->manager.GetBsh().size() == 0) {
        return nullptr;
    }
    *outManager = &found->manager;
    return &found->manager.GetBsh();
}

void FoldRange(float value, float& minValue, float& maxValue) {
    if (value != -std::numeric_limits<float>::infinity()) {
        minValue = std::min(minValue, value);
        maxValue = std::max(maxValue, value);
    }
}

// One sphere per sample node, coloured by the signed distance last recorded for its sample
// (minus infinity, pure blue, while none has been).
void DrawBshDistanceSamples(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const rom::hyper::DynamicSampleMeshBshManager* manager = nullptr;
    const ContactSamplesBsh* bsh = SampleMeshBsh(registry, e, &manager);
    if (bsh == nullptr) {
        return;
    }
    const DynamicArray<rom::hyper::SampleSdfAnchor>& anchors = manager->GetSampleAnchors();
    const auto distanceOf = [&](int32_t sample) {
        return size_t(sample) < anchors.size() ? anchors[size_t(sample)].sdfValue
                                               : -std::numeric_limits<float>::infinity();
    };
    float minValue = std::numeric_limits<float>::infinity();
    float maxValue = -std::numeric_limits<float>::infinity();
    for (const ContactSamplesBsh::NodeData& node : bsh->GetNodesData()) {
        if (node.sampleId >= 0) {
            FoldRange(distanceOf(node.sampleId), minValue, maxValue);
        }
    }
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    for (const ContactSamplesBsh::NodeData& node : bsh->GetNodesData()) {
        if (node.sampleId >= 0) {
            collector.DrawSphere({IntoActorFrame(root, node.center), kSampleMeshSphereRadius,
                                  SignedDistanceColor(distanceOf(node.sampleId), minValue, maxValue)});
        }
    }
}

// One sphere per sample node, coloured by the lower bound of the signed distance the hierarchy
// gives at it.
void DrawBshProxyValues(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const rom::hyper::DynamicSampleMeshBshManager* manager = nullptr;
    const ContactSamplesBsh* bsh = SampleMeshBsh(registry, e, &manager);
    if (bsh == nullptr || registry.ctx().find<CSceneTime>() == nullptr) {
        return;
    }
    const DynamicArray<ContactSamplesBsh::NodeData>& nodes = bsh->GetNodesData();
    float minValue = std::numeric_limits<float>::infinity();
    float maxValue = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].sampleId >= 0) {
            FoldRange(manager->EvaluateSdfLowerBound(int(i), nodes[i].center), minValue, maxValue);
        }
    }
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].sampleId >= 0) {
            const float value = manager->EvaluateSdfLowerBound(int(i), nodes[i].center);
            collector.DrawSphere({IntoActorFrame(root, nodes[i].center), kSampleMeshSphereRadius,
                                  SignedDistanceColor(value, minValue, maxValue)});
        }
    }
}

// A white line from every sample node to its parent when the parent carries a sample too.
void DrawBshStructure(const Registry& registry, entt::entity e, DebugDrawCollector& collector) {
    const rom::hyper::DynamicSampleMeshBshManager* manager = nullptr;
    const ContactSamplesBsh* bsh = SampleMeshBsh(registry, e, &manager);
    if (bsh == nullptr) {
        return;
    }
    const DynamicArray<ContactSamplesBsh::NodeData>& nodes = bsh->GetNodesData();
    const DynamicArray<int32_t>& parents = bsh->GetParents();
    const TransformRT& root = registry.get<CRootTransform>(e).worldFromLocal;
    for (size_t i = 0; i < nodes.size() && i < parents.size(); ++i) {
        const int32_t parent = parents[i];
        if (parent < 0 || size_t(parent) >= nodes.size() || nodes[i].sampleId < 0 ||
            nodes[size_t(parent)].sampleId < 0) {
            continue;
        }
        DrawSegment(collector, IntoActorFrame(root, nodes[i].center),
                    IntoActorFrame(root, nodes[size_t(parent)].center), kWhite);
    }
}

void RegisterDebugDrawSystem_BshDistanceSamples(DebugDrawInternal& d) {
    d.RegisterSystem(
        Local("Actor Bsh Distance Samples", "Draw wireframe points for distance.", 0.0f, &DrawBshDistanceSamples),
        entt::get<CSimplicialMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_BshProxyValues(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Bsh Proxy Values", "Draw wireframe points for distance.", 0.0f, &DrawBshProxyValues),
                     entt::get<CSimplicialMesh>, entt::exclude<TagExcludedFromDebugDraw>);
}

void RegisterDebugDrawSystem_BshStructure(DebugDrawInternal& d) {
    d.RegisterSystem(Local("Actor Bsh", "Draw Bsh Structure", 0.0f, &DrawBshStructure), entt::get<CSimplicialMesh>,
                     entt::exclude<TagExcludedFromDebugDraw>);
}

} // namespace

void RegisterSampleHierarchySystems(DebugDrawInternal& d) {
    RegisterDebugDrawSystem_BshDistanceSamples(d);
    RegisterDebugDrawSystem_BshProxyValues(d);
    RegisterDebugDrawSystem_BshStructure(d);
}

} // namespace tarvo::debug_draw_systems
