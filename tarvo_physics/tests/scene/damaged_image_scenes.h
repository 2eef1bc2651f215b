#pragma once

// Scenes of boxes on the ground whose state images are damaged byte by byte: every damaged image
// must be refused, or step on finite and above the ground.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo::testing {

// A dynamic box of the scene and its local extent, for its lowest corner.
struct SweptBox {
    Actor* actor = nullptr;
    NdArray<float, 3> lo{};
    NdArray<float, 3> size{};
    // A box without a collider (a robot link out of contact) passes through the ground where an
    // image places it: it is held to a finite placement only.
    bool collides = true;
    // A robot link (its robot, and its index there): the ground's push-out moves free bodies only,
    // so a link that an image places in the ground is held to sink no deeper (as are deformable
    // bodies' nodes). Its placement is the robot's, which a restore sets at once.
    Actor* robot = nullptr;
    int32_t link = -1;
};

// A deformable body of the scene: its nodes at rest in its local frame.
struct SweptNodes {
    Actor* actor = nullptr;
    std::vector<NdArray<float, 3>> rest;
};

struct SweptScene {
    Scene* scene = nullptr;
    // The static plane z = 0 in its own frame.
    Actor* ground = nullptr;
    // Rigid bodies and robot links.
    std::vector<SweptBox> boxes;
    std::vector<SweptNodes> bodies;
};

inline SweptBox AddBox(Context& context, Scene& scene, const char* name, float mass, const NdArray<float, 3>& lo,
                       const NdArray<float, 3>& size, const TransformRT& pose, Error& error) {
    RigidActorParams box;
    box.name = name;
    box.shape = BoxSurfaceShape(&context, lo, size, error);
    box.mass = mass;
    box.colliderType = ColliderType::Box;
    box.contact.coulombFrictionCoefficient = 1.0f;
    box.worldFromLocal = pose;
    return {scene.CreateRigidActor(box, error), lo, size};
}

inline TransformRT At(float x, float y, float z) {
    TransformRT pose;
    pose.translation = {x, y, z};
    return pose;
}

// A 1 kg slab of 1 x 1 x 0.05 m on the ground and a 1,000 kg cube of 0.1 m on it.
inline SweptScene HeavyCubeOnASlab(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "slab", &out.ground);
    Error error;
    out.boxes.push_back(
        AddBox(context, *out.scene, "slab", 1.0f, {-0.5f, -0.5f, -0.025f}, {1.0f, 1.0f, 0.05f}, At(0, 0, 0.025f), error));
    const float h = 0.5f * kContactCube;
    out.boxes.push_back(AddBox(context, *out.scene, "cube", 1000.0f, {-h, -h, -h},
                               {kContactCube, kContactCube, kContactCube}, At(0, 0, 0.05f + h), error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// Two 1 kg cubes of 0.1 m, one on the other.
inline SweptScene StackedPair(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "pair", &out.ground);
    Error error;
    const float h = 0.5f * kContactCube;
    for (int i = 0; i < 2; ++i) {
        out.boxes.push_back(AddBox(context, *out.scene, "cube", 1.0f, {-h, -h, -h},
                                   {kContactCube, kContactCube, kContactCube}, At(0, 0, h + kContactCube * float(i)),
                                   error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// Ten 1 kg cubes of 0.1 m at rest in a pile: nine side by side on the ground, one on the middle.
inline SweptScene TenCubePile(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "pile", &out.ground);
    Error error;
    const float h = 0.5f * kContactCube;
    const auto add = [&](float x, float y, float z) {
        out.boxes.push_back(AddBox(context, *out.scene, "cube", 1.0f, {-h, -h, -h},
                                   {kContactCube, kContactCube, kContactCube}, At(x, y, z), error));
    };
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            add(kContactCube * float(i), kContactCube * float(j), h);
        }
    }
    add(0.0f, 0.0f, h + kContactCube);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

inline Quaternion Normalized(const Quaternion& r) {
    const float length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
    return {r.x / length, r.y / length, r.z / length, r.w / length};
}

// The height of a point above the ground plane where the ground is now.
inline float AboveGround(const TransformRT& ground, const float p[3]) {
    const Quaternion q = Normalized(ground.rotation);
    // The plane's normal, the local z axis turned by q.
    const float n[3] = {2.0f * (q.x * q.z + q.w * q.y), 2.0f * (q.y * q.z - q.w * q.x),
                        1.0f - 2.0f * (q.x * q.x + q.y * q.y)};
    return n[0] * (p[0] - ground.translation[0]) + n[1] * (p[1] - ground.translation[1]) +
           n[2] * (p[2] - ground.translation[2]);
}

// How far the box's lowest corner is above the ground as they are now; NaN when a coordinate of
// its pose is not finite.
inline TransformRT PlacementOf(const SweptBox& box) {
    if (box.robot == nullptr) {
        return box.actor->GetRootTransform();
    }
    Error error;
    std::vector<TransformRT> links(box.robot->GetNestedLinkActors(error).size());
    box.robot->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    return error.IsOK() && size_t(box.link) < links.size() ? links[size_t(box.link)] : TransformRT{};
}

inline float LowestCorner(const SweptBox& box, const TransformRT& ground) {
    const TransformRT t = PlacementOf(box);
    const Quaternion q = Normalized(t.rotation);
    float lowest = INFINITY;
    for (int corner = 0; corner < 8; ++corner) {
        const float p[3] = {box.lo[0] + ((corner & 1) ? box.size[0] : 0.0f),
                            box.lo[1] + ((corner & 2) ? box.size[1] : 0.0f),
                            box.lo[2] + ((corner & 4) ? box.size[2] : 0.0f)};
        // q p q* + t
        const float world[3] = {
            (1.0f - 2.0f * (q.y * q.y + q.z * q.z)) * p[0] + 2.0f * (q.x * q.y - q.w * q.z) * p[1] +
                2.0f * (q.x * q.z + q.w * q.y) * p[2] + t.translation[0],
            2.0f * (q.x * q.y + q.w * q.z) * p[0] + (1.0f - 2.0f * (q.x * q.x + q.z * q.z)) * p[1] +
                2.0f * (q.y * q.z - q.w * q.x) * p[2] + t.translation[1],
            2.0f * (q.x * q.z - q.w * q.y) * p[0] + 2.0f * (q.y * q.z + q.w * q.x) * p[1] +
                (1.0f - 2.0f * (q.x * q.x + q.y * q.y)) * p[2] + t.translation[2]};
        lowest = std::min(lowest, AboveGround(ground, world));
    }
    const bool finite = std::isfinite(t.translation[0]) && std::isfinite(t.translation[1]) &&
                        std::isfinite(t.translation[2]) && std::isfinite(q.x) && std::isfinite(q.y) &&
                        std::isfinite(q.z) && std::isfinite(q.w);
    return finite ? lowest : NAN;
}

// How far the body's lowest node is above the ground as they are now; NaN when a node or the
// body's placement is not finite. A node's displacement takes the first three of its entries (a
// rod's fourth turns its frame).
inline float LowestNode(const SweptNodes& body, const TransformRT& ground) {
    const TransformRT t = body.actor->GetRootTransform();
    const Quaternion q = Normalized(t.rotation);
    Error error;
    const Span<const float> d = body.actor->GetDisplacements(error);
    if (!error.IsOK() || body.rest.empty() || d.size() < 3 * body.rest.size()) {
        return NAN;
    }
    const size_t stride = d.size() / body.rest.size();
    float lowest = INFINITY;
    for (size_t i = 0; i < body.rest.size(); ++i) {
        const NdArray<float, 3> local{body.rest[i][0] + d[stride * i], body.rest[i][1] + d[stride * i + 1],
                                      body.rest[i][2] + d[stride * i + 2]};
        const NdArray<float, 3> turned = q.Rotate(local);
        const float world[3] = {turned[0] + t.translation[0], turned[1] + t.translation[1],
                                turned[2] + t.translation[2]};
        if (!std::isfinite(world[0]) || !std::isfinite(world[1]) || !std::isfinite(world[2])) {
            return NAN;
        }
        lowest = std::min(lowest, AboveGround(ground, world));
    }
    return lowest;
}

// How far the body's farthest node lies off where the body's mean displacement would put it (a
// node an image set a metre off); 0 for a body without nodes, infinite for a value that is not
// finite.
inline float LargestStretch(const SweptNodes& body) {
    Error error;
    const Span<const float> d = body.actor->GetDisplacements(error);
    if (!error.IsOK() || body.rest.empty() || d.size() < 3 * body.rest.size()) {
        return 0.0f;
    }
    const size_t stride = d.size() / body.rest.size();
    double mean[3] = {0.0, 0.0, 0.0};
    for (size_t i = 0; i < body.rest.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            mean[k] += d[stride * i + k] / double(body.rest.size());
        }
    }
    float largest = 0.0f;
    for (size_t i = 0; i < body.rest.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            const float off = float(std::abs(d[stride * i + k] - mean[k]));
            largest = std::isfinite(off) ? std::max(largest, off) : INFINITY;
        }
    }
    return largest;
}

// Whether a body's nodes lie more than `distance` off their body (see LargestStretch).
inline bool Stretched(const SweptNodes& body, float distance) {
    return !(LargestStretch(body) <= distance);
}

// How low each box (its lowest corner) and then each body (its lowest node) lies above the ground.
inline std::vector<float> LowestPoints(const SweptScene& scene) {
    const TransformRT ground = scene.ground->GetRootTransform();
    std::vector<float> lowest;
    for (const SweptBox& box : scene.boxes) {
        lowest.push_back(LowestCorner(box, ground));
    }
    for (const SweptNodes& body : scene.bodies) {
        lowest.push_back(LowestNode(body, ground));
    }
    return lowest;
}

// Whether every box and body is finite and its lowest corner or node within `tolerance` of the
// ground (where it is now: an image may place it) or above it; else what is not, in `what`. Robot
// links and deformable bodies that lay deeper at `start` (LowestPoints right after a restore) are
// held to sink no more than `tolerance` below that; with `linksFinite`, robot links to finite
// placements only.
inline bool AboveTheGround(const SweptScene& scene, float tolerance, std::string& what,
                           const std::vector<float>& start = {}, bool linksFinite = false) {
    const std::vector<float> lowest = LowestPoints(scene);
    for (size_t i = 0; i < lowest.size(); ++i) {
        const bool box = i < scene.boxes.size();
        const bool finiteOnly = box && (!scene.boxes[i].collides || (linksFinite && scene.boxes[i].robot != nullptr));
        float bound = finiteOnly ? -INFINITY : -tolerance;
        if ((!box || scene.boxes[i].robot != nullptr) && i < start.size() && std::isfinite(start[i])) {
            bound = std::min(bound, start[i] - tolerance);
        }
        if (!(lowest[i] >= bound)) {
            what = (box ? "box " + std::to_string(i) + " lowest corner "
                        : "body " + std::to_string(i - scene.boxes.size()) + " lowest node ") +
                   std::to_string(lowest[i]);
            return false;
        }
    }
    return true;
}

// One damage to an image: at `offset`, a float's bytes (`isFloat`) or one byte.
struct Damage {
    size_t offset;
    bool isFloat;
    float value;
    uint8_t byte;
};

// The sweep's damages: the byte 0xff at every byte, and each of five float values at every
// float's place (`floatStarts`, steps of `floatStep` bytes from each of them, up to the next start
// or the end: 4 for records of memory images, 1 to reach the floats of byte forms, which follow
// length prefixes and bool bytes and so lie at any offset):
// NaN, a negative value, one beyond the placement limit but well inside the float range, one
// beyond every range, and a negative value so small that only its sign tells it from zero.
inline std::vector<Damage> Damages(size_t imageSize, const std::vector<size_t>& floatStarts, size_t floatStep = 4) {
    const float values[] = {NAN, -1.0f, 1e7f, 1e30f, -1e-30f};
    std::vector<Damage> out;
    for (size_t offset = 0; offset < imageSize; ++offset) {
        out.push_back({offset, false, 0.0f, 0xff});
    }
    for (size_t i = 0; i < floatStarts.size(); ++i) {
        const size_t end = i + 1 < floatStarts.size() ? floatStarts[i + 1] : imageSize;
        for (size_t offset = floatStarts[i]; offset + sizeof(float) <= end; offset += floatStep) {
            for (const float value : values) {
                out.push_back({offset, true, value, 0});
            }
        }
    }
    return out;
}

inline std::vector<uint8_t> Damaged(const std::vector<uint8_t>& image, const Damage& damage) {
    std::vector<uint8_t> out = image;
    if (damage.isFloat) {
        std::memcpy(out.data() + damage.offset, &damage.value, sizeof(float));
    } else {
        out[damage.offset] = damage.byte;
    }
    return out;
}

} // namespace tarvo::testing
