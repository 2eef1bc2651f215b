/*
 * Copies the state of a physics scene into plain buffers that the UI can read without touching the
 * scene. For a prefab, the back buffer is refilled from the live actors and soft surfaces and then
 * swapped over to the UI under the exchange's lock, while the map of static poses lives on from
 * step to step until the reset between runs. For a bot, the caller supplies the buffer and does
 * the handing over itself. Entries are matched by index, so a name and its transform must be added
 * together.
 */
#include "simulation/pose_exchange.h"

#include <algorithm>

#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::studio {

void PrefabPoseExchange::Publish(tarvo::Scene* scene, tarvo::Span<const tarvo::ActorHandle> actors,
                                 tarvo::Span<const SoftSurfaceQuery> softSurfaces,
                                 const tarvo::CoordinateSpaceConverter& toRender) {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    PrefabExchangeBuffer& back = Back();
    // Clearing keeps the capacity, so a steady scene refills the vectors without allocating them
    // anew each step.
    back.names.clear();
    back.transforms.clear();
    for (const tarvo::ActorHandle handle : actors) {
        tarvo::Actor* actor = scene->GetActor(handle);
        if (actor == nullptr) {
            continue;
        }
        switch (actor->GetType()) {
        case tarvo::ActorType::Articulated: {
            // Opens a gap at the end for the links and lets the engine write into it directly.
            // With 2 transforms stored and 3 links, first is 2 and the vector grows to 5, the
            // links taking slots 2 to 4.
            const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
            const size_t first = back.transforms.size();
            back.transforms.resize(first + links.size());
            actor->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(back.transforms.data() + first, links.size()),
                                     error);
            for (const tarvo::ActorHandle link : links) {
                tarvo::Actor* linkActor = scene->GetActor(link);
                // A link that cannot be found still adds an empty name; skipping it would shift
                // every later name away from its transform.
                back.names.emplace_back(linkActor != nullptr ? linkActor->GetName() : "");
            }
            break;
        }
        case tarvo::ActorType::Rigid:
        case tarvo::ActorType::Soft:
            if (actor->IsStatic()) {
                // try_emplace stores the pose only when the handle has no entry yet. On later
                // steps the fresh transform is dropped and the first one is sent again.
                const auto kept = _staticPoses.try_emplace(handle.value, actor->GetRootTransform()).first;
                back.transforms.push_back(kept->second);
            } else {
                back.transforms.push_back(actor->GetRootTransform());
            }
            back.names.emplace_back(actor->GetName());
            break;
        default:
            break;
        }
    }
    // Sized for the case that every query's actor exists, then cut to the frames really filled:
    // with 3 queries and one actor gone, used ends at 2 and the last frame is dropped. Filling the
    // frames in place reuses their position and normal storage.
    back.softSurfaces.resize(softSurfaces.size());
    size_t used = 0;
    for (const SoftSurfaceQuery& query : softSurfaces) {
        tarvo::Actor* actor = scene->GetActor(query.actor);
        if (actor == nullptr) {
            continue;
        }
        // Before a query's first results both reads are empty: a frame of no nodes, which the
        // stage skips (not an error to report every step).
        tarvo::Error notYet;
        const tarvo::Span<const float> positions = actor->GetSurfaceNodePositions(notYet);
        const tarvo::Span<const float> normals = actor->GetSurfaceNodeNormals(notYet);
        SoftSurfaceFrame& frame = back.softSurfaces[used++];
        frame.name = query.name;
        frame.worldTransform = actor->GetRootTransform();
        // Positions are flat x, y, z triples, so 12 floats make 4 nodes. The normals are sized by
        // this count too, whatever the normals query returned.
        const size_t nodes = positions.size() / 3;
        frame.positions.resize(3 * nodes);
        frame.normals.resize(3 * nodes);
        for (size_t i = 0; i < nodes; ++i) {
            const tarvo::NdArray<float, 3> p =
                toRender.TransformPoint({positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]});
            // A node without a complete normal gets the y axis of the physics space, rotated like
            // any other, so each position has a normal beside it.
            const tarvo::NdArray<float, 3> n = toRender.RotateVector(
                3 * i + 2 < normals.size() ? tarvo::NdArray<float, 3>{normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]}
                                           : tarvo::NdArray<float, 3>{0.0f, 1.0f, 0.0f});
            std::copy(p.begin(), p.end(), frame.positions.begin() + static_cast<std::ptrdiff_t>(3 * i));
            std::copy(n.begin(), n.end(), frame.normals.begin() + static_cast<std::ptrdiff_t>(3 * i));
        }
    }
    back.softSurfaces.resize(used);
    // Names the base explicitly because this class's own Publish hides it. After the swap the
    // buffer behind back belongs to the exchange's other side and must not be written any more.
    PoseExchange::Publish();
}

void PrefabPoseExchange::Reset() {
    PoseExchange::Reset();
    // Nothing publishes between runs, so the simulation thread's map is free here.
    _staticPoses.clear();
}

// Reads the links by their own root transforms, at the index the articulated actor gives them. A
// null actor counts as having no links, and its displacements are not queried.
void FillBotExchangeBuffer(BotExchangeBuffer& buffer, tarvo::Scene* scene, const tarvo::Actor* actor,
                           size_t transmissions, size_t tendons, tarvo::Error& error) {
    // The engine's link query is not const on the interface; it only reads.
    const tarvo::Span<const tarvo::ActorHandle> links =
        actor != nullptr ? const_cast<tarvo::Actor*>(actor)->GetNestedLinkActors(error)
                         : tarvo::Span<const tarvo::ActorHandle>();
    buffer.linkNames.resize(links.size());
    buffer.linkTransforms.resize(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        tarvo::Actor* link = scene->GetActor(links[i]);
        if (link == nullptr) {
            continue;
        }
        buffer.linkNames[i].assign(link->GetName());
        buffer.linkTransforms[i] = link->GetRootTransform();
    }
    // The engine numbers the tendons after the linear transmissions.
    buffer.displacements.resize(transmissions + tendons, 0.0f);
    // One index runs through both kinds: with 2 transmissions and 3 tendons, 0 and 1 are
    // transmissions and 2 to 4 are tendons.
    for (size_t j = 0; j < transmissions + tendons && actor != nullptr; ++j) {
        buffer.displacements[j] = tarvo::experimental::GetTransmissionDisplacement(actor, static_cast<int>(j), error);
    }
}

} // namespace ordwin::studio
