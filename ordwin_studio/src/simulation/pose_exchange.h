#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rendering/scene_stage.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {
class Actor;
class CoordinateSpaceConverter;
class Error;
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

// One step of a live bot for the UI: each link actor's name and world transform (physics space) in
// the order its articulated actor lists them, and the displacement of each linear transmission and
// then of each spatial tendon.
struct BotExchangeBuffer {
    std::vector<std::string> linkNames;
    std::vector<tarvo::TransformRT> linkTransforms;
    tarvo::DynamicArray<float> displacements;
};

// One step's results handed from a live simulation's thread to the UI through three buffers whose
// roles are swapped, never copied: the simulation fills the back one and publishes it (a swap with
// the middle one); the UI takes the middle one as its front one when it is fresh. Neither side
// waits beyond the swap, and the UI sees only the newest step. Buffer is any default-constructible
// record; each side reuses the storage of the buffers it is handed.
template <typename Buffer> class PoseExchange {
public:
    PoseExchange()
        : _front(std::make_unique<Buffer>()), _middle(std::make_unique<Buffer>()), _back(std::make_unique<Buffer>()) {}
    PoseExchange(const PoseExchange&) = delete;
    PoseExchange& operator=(const PoseExchange&) = delete;

    // Simulation thread: the buffer to fill with the step just taken.
    Buffer& Back() { return *_back; }
    // Simulation thread: hands the filled back buffer to the UI, replacing a step it has not taken.
    void Publish() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::swap(_back, _middle);
        _fresh = true;
    }
    // UI thread: the newest buffer when one arrived since the last take, else null.
    const Buffer* TakeFresh() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_fresh) {
            return nullptr;
        }
        std::swap(_front, _middle);
        _fresh = false;
        return _front.get();
    }
    // UI thread: the last taken buffer.
    const Buffer& Front() const { return *_front; }
    // UI thread, while nothing publishes (between runs): forgets a buffer not yet taken.
    void Reset() {
        std::lock_guard<std::mutex> lock(_mutex);
        _fresh = false;
    }

private:
    std::mutex _mutex;
    std::unique_ptr<Buffer> _front;
    std::unique_ptr<Buffer> _middle;
    std::unique_ptr<Buffer> _back;
    bool _fresh = false;
};

// A prefab's live run: its exchange, which keeps the static actors' poses for the run.
class PrefabPoseExchange : public PoseExchange<PrefabExchangeBuffer> {
public:
    // Simulation thread, after a step: the poses of the actors (articulated ones by their links;
    // gone and other actors contribute nothing) and the surfaces of the tracked soft actors
    // converted with the physics-to-render converter, filled into the back buffer and published.
    // A static actor's pose is read at its first publish of a run and that pose is sent in every
    // buffer after, so the bodies that never move stay where they were staged whatever a step
    // leaves in them.
    void Publish(tarvo::Scene* scene, tarvo::Span<const tarvo::ActorHandle> actors,
                 tarvo::Span<const SoftSurfaceQuery> softSurfaces, const tarvo::CoordinateSpaceConverter& toRender);
    // UI thread, while nothing publishes (between runs): forgets the kept static poses and any
    // buffer not yet taken.
    void Reset();

private:
    // Simulation thread only (Reset aside): the static actors' poses, by handle value.
    std::unordered_map<uint64_t, tarvo::TransformRT> _staticPoses;
};

// Simulation thread, after a step: the bot's links and its transmissions' then tendons'
// displacements into the buffer, reusing its storage. Failures of the actor queries are set on the
// error and leave what could be read.
void FillBotExchangeBuffer(BotExchangeBuffer& buffer, tarvo::Scene* scene, const tarvo::Actor* actor,
                           size_t transmissions, size_t tendons, tarvo::Error& error);

} // namespace ordwin::studio
