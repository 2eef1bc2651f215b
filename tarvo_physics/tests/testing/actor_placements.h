#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo::testing {

// What the restore tests compare. Every actor's root transform, its node displacements
// (deformables) and its links' transforms (robots), in ForEachActor order: read from the live
// state, which a restore writes and a step moves.
inline std::vector<float> ActorPlacements(Scene& scene) {
    std::vector<float> out;
    const auto add = [&out](const TransformRT& t) {
        out.insert(out.end(), {t.translation[0], t.translation[1], t.translation[2], t.rotation.x, t.rotation.y,
                               t.rotation.z, t.rotation.w});
    };
    scene.ForEachActor([&](Actor* actor) {
        add(actor->GetRootTransform());
        Error error;
        const Span<const float> nodes = actor->GetDisplacements(error);
        if (error.IsOK()) {
            out.insert(out.end(), nodes.begin(), nodes.end());
        }
        if (actor->GetType() == ActorType::Articulated && !actor->IsNestedLinkActor()) {
            Error links;
            std::vector<TransformRT> transforms(actor->GetNestedLinkActors(links).size());
            actor->GetLinkTransforms(Span<TransformRT>(transforms.data(), transforms.size()), links);
            EXPECT_TRUE(links.IsOK()) << links.GetMessage();
            for (const TransformRT& t : transforms) {
                add(t);
            }
        }
    });
    return out;
}

// The scene's state image, as CaptureStateToBytes writes it.
inline std::vector<uint8_t> CapturedImage(Scene& scene) {
    DynamicArray<uint8_t> bytes;
    Error error;
    scene.CaptureStateToBytes(bytes, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

} // namespace tarvo::testing
