#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rendering/scene_stage.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {
class CoordinateSpaceConverter;
class Scene;
} // namespace tarvo

namespace ordwin::studio {

// The deformed surface of one soft actor after a step: its nodes' positions and normals already in
// the renderer's space, its world transform in the physics space.
using SoftSurfaceFrame = StagedMeshUpdate;

// The two surface queries registered on one soft actor of a live scene.
struct SoftSurfaceQuery {
    tarvo::ActorHandle actor;
    tarvo::QueryHandle positionsQuery;
    tarvo::QueryHandle normalsQuery;
    std::string name;
};

// One step's simulated poses for the UI: a name and a world transform (physics space) per rigid
// or soft actor and per articulated link, and the surface of every tracked soft actor.
struct PrefabExchangeBuffer {
    std::vector<std::string> names;
    std::vector<tarvo::TransformRT> transforms;
    std::vector<SoftSurfaceFrame> softSurfaces;
};

// The poses of a live simulation handed from its simulation thread to the UI through three
// buffers whose roles are swapped, never copied: the simulation fills the back one and swaps it
// with the middle one; the UI takes the middle one as its front one when it is fresh. Neither side
// waits beyond the swap, and the UI sees only the newest step.
class PoseExchange {
public:
    PoseExchange();

    // Simulation thread, after a step: the poses of the actors (articulated ones by their links;
    // gone and other actors contribute nothing) and the surfaces of the tracked soft actors
    // converted with the physics-to-render converter, then published. A static actor's pose is
    // read at its first publish of a run and that pose is sent in every buffer after, so the
    // bodies that never move stay where they were staged whatever a step leaves in them.
    void Publish(tarvo::Scene* scene, tarvo::Span<const tarvo::ActorHandle> actors,
                 tarvo::Span<const SoftSurfaceQuery> softSurfaces, const tarvo::CoordinateSpaceConverter& toRender);
    // UI thread: the newest buffer when one arrived since the last take, else null.
    const PrefabExchangeBuffer* TakeFresh();
    // UI thread: the last taken buffer.
    const PrefabExchangeBuffer& Front() const { return *_front; }
    // UI thread, while nothing publishes (between runs): forgets the kept static poses and any
    // buffer not yet taken.
    void Reset();

private:
    std::mutex _mutex;
    std::unique_ptr<PrefabExchangeBuffer> _front;
    std::unique_ptr<PrefabExchangeBuffer> _middle;
    std::unique_ptr<PrefabExchangeBuffer> _back;
    bool _fresh = false;
    // Simulation thread only (Reset aside): the static actors' poses, by handle value.
    std::unordered_map<uint64_t, tarvo::TransformRT> _staticPoses;
};

} // namespace ordwin::studio
