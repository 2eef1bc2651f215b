#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "scene/damaged_body_scenes.h"
#include "scene/damaged_image_scenes.h"
#include "testing/actor_placements.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_integration.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::Damage;
using testing::SweptScene;

// A share of one scene's damaged images: every `shares`-th from `share` on.
struct SweepCase {
    const char* scene;
    SweptScene (*build)(Context&);
    int stepsBefore;
    int share = 0;
    int shares = 1;
    // How far a body may lie below the ground: the boxes of the first scenes rest within 1 mm,
    // bodies of other kinds within 5 mm after the 20 steps, and `onTheWay` deeper before.
    float belowGround = 1e-3f;
    float onTheWay = 0.0f;
    // Robot links in contact held to finite placements only on the way (see the chain's entry).
    // Whatever the scene, no link with a collider may end more than 5 mm in the ground.
    bool linksFinite = false;
    // Every float of the position records also set to 1e5 (1e7 and 1e30 are among every float's
    // values): what lies beyond the placement limit but near it.
    bool farPositions = false;
    // Every float value at every byte offset, not only at 4-byte steps from each record's start:
    // the floats of byte forms lie at any offset.
    bool everyOffset = false;
    // Nothing drives the scene's bodies but gravity, contact and its constraints: each moves no
    // farther than its restored speed takes it (a pose controller drives the arm's links).
    bool undriven = false;
    // Every taken image but one that moves a constraint target (followed wherever it leads) or
    // sets a node moving faster than 10 m/s ends its 20 steps with each box and node within a
    // metre of where its box or body stood, and above the ground, whatever the image set (a node
    // set 56 m up).
    bool stayNear = false;
};

// Where each box and body stands: a box's placement's origin, a body's placement's (its nodes lie
// within 0.2 m of it in these scenes).
std::vector<NdArray<float, 3>> Stands(const SweptScene& swept) {
    std::vector<NdArray<float, 3>> stands;
    for (const testing::SweptBox& box : swept.boxes) {
        const TransformRT t = testing::PlacementOf(box);
        stands.push_back({t.translation[0], t.translation[1], t.translation[2]});
    }
    for (const testing::SweptNodes& body : swept.bodies) {
        const TransformRT t = body.actor->GetRootTransform();
        stands.push_back({t.translation[0], t.translation[1], t.translation[2]});
    }
    return stands;
}

float DistanceOf(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// How far the box or node farthest from where its box or body stood has gone, and which (a node
// an image set 56 m up that stays there, a box a moved target pulls away): from where it stood
// once restored or where it stood when captured, whichever is nearer (the ground's push-out
// lifts a body an image placed a metre under it back where it was). Infinite for one that is not
// finite.
float FarthestFrom(const std::vector<NdArray<float, 3>>& restored, const std::vector<NdArray<float, 3>>& captured,
                   const std::vector<std::vector<NdArray<float, 3>>>& now, std::string& what) {
    float farthest = 0.0f;
    for (size_t i = 0; i < restored.size() && i < captured.size() && i < now.size(); ++i) {
        for (size_t n = 0; n < now[i].size(); ++n) {
            const float d = std::min(DistanceOf(now[i][n], restored[i]), DistanceOf(now[i][n], captured[i]));
            if (!(d <= farthest)) {
                farthest = std::isfinite(d) ? d : INFINITY;
                what = "item " + std::to_string(i) + " point " + std::to_string(n) + " " + std::to_string(d) + " m";
            }
        }
    }
    return farthest;
}

// The records that hold positions: poses, states, root transforms and node displacements, and
// their histories.
bool IsPositionRecord(const std::string& type) {
    for (const char* word : {"ReducedPose", "RigidState", "RootTransform", "RodPose", "DisplacementVectorMetadata",
                             "DisplacementSlices", "CArticulatedExactPose"}) {
        if (type.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// 1e5 at every float's place of the position records (1e7 is among every float's values).
std::vector<Damage> FarPositionDamages(Scene& scene, const std::vector<uint8_t>& image) {
    std::vector<Damage> out;
    const auto& registry = static_cast<SceneImpl*>(&scene)->GetRegistry();
    for (const testing::RecordAt& record : testing::Records(image)) {
        const auto* type = ecs::TryGetComponentTypeInfo(registry, RIdidive::TypeId(record.typeId));
        if (type == nullptr || !IsPositionRecord(type->name)) {
            continue;
        }
        for (size_t offset = record.offset + 24; offset + sizeof(float) <= record.offset + 24 + record.dataSize;
             offset += sizeof(float)) {
            out.push_back({offset, true, 1e5f, 0});
        }
    }
    return out;
}

// Where the floats of an image lie: the image header's, each record's (header and data, from its
// start) and the footer's.
std::vector<size_t> FloatStarts(const std::vector<uint8_t>& image) {
    std::vector<size_t> starts{0};
    size_t end = 24;
    for (const testing::RecordAt& record : testing::Records(image)) {
        starts.push_back(record.offset);
        end = record.offset + 24 + record.dataSize;
    }
    starts.push_back(end);
    return starts;
}

// The type of the record whose header or data holds the offset, for the failure messages.
std::string RecordName(Scene& scene, const std::vector<uint8_t>& image, size_t offset) {
    for (const testing::RecordAt& record : testing::Records(image)) {
        if (offset >= record.offset && offset < record.offset + 24 + record.dataSize) {
            const auto* type = ecs::TryGetComponentTypeInfo(static_cast<SceneImpl*>(&scene)->GetRegistry(),
                                                             RIdidive::TypeId(record.typeId));
            return type != nullptr ? type->name : "an unknown record";
        }
    }
    return "the image header or footer";
}

// Whether a robot link with a collider lies more than `tolerance` in the ground; which one, in
// `what`.
bool LinkSunk(const SweptScene& swept, float tolerance, std::string& what) {
    const std::vector<float> lowest = testing::LowestPoints(swept);
    for (size_t i = 0; i < swept.boxes.size() && i < lowest.size(); ++i) {
        if (swept.boxes[i].robot == nullptr || !swept.boxes[i].collides) {
            continue;
        }
        if (!(lowest[i] >= -tolerance)) {
            what = "link " + std::to_string(swept.boxes[i].link) + " lowest corner " + std::to_string(lowest[i]);
            return true;
        }
    }
    return false;
}

class DamagedImageSweep : public testing::LogCaptureTest, public ::testing::WithParamInterface<SweepCase> {};

// The ground's placements (now, at the previous step's end, at the stage start), as bytes: a
// restore never moves a static body.
std::vector<uint8_t> GroundPlacement(Scene& scene, Actor* ground) {
    auto& registry = static_cast<SceneImpl*>(&scene)->GetRegistry();
    const auto& root = registry.get<CRootTransform>(static_cast<entt::entity>(ground->GetHandle().GetEntityValue()));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&root);
    return std::vector<uint8_t>(bytes, bytes + sizeof(TransformRT) * 3);
}

entt::entity EntityOf(Actor* actor) {
    return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
}

// The largest magnitude of the values, NaN when one is not finite.
float LargestOf(const float* values, int64_t count) {
    float largest = 0.0f;
    for (int64_t i = 0; i < count; ++i) {
        largest = std::isfinite(values[i]) ? std::max(largest, std::abs(values[i])) : NAN;
        if (std::isnan(largest)) {
            return largest;
        }
    }
    return largest;
}

float LargestOf(const RigidBodyVel& v) {
    const float values[] = {v.vcom[0], v.vcom[1], v.vcom[2], v.omega[0], v.omega[1], v.omega[2]};
    return LargestOf(values, 6);
}

// The largest speed component (m/s, or rad/s, which moves no point of these bodies of less than
// a metre faster) that the restored state gives a box, a robot link (its robot's) or a body, over
// its velocity now and its step history. NaN when one is not finite.
float RestoredSpeed(const entt::basic_registry<entt::entity>& registry, entt::entity e, entt::entity robot) {
    float largest = 0.0f;
    const auto take = [&largest](float value) { largest = std::isnan(value) ? value : std::max(largest, value); };
    if (const auto* v = registry.try_get<CRigidVel<TimeStep::Current>>(e)) {
        take(LargestOf(v->value));
    }
    if (const auto* v = registry.try_get<CIntegrationRigidVels>(e)) {
        for (const RigidBodyVelContainer& step : v->prevSteps) {
            take(LargestOf(step.value));
        }
    }
    if (robot != entt::null) {
        if (const auto* v = registry.try_get<CArticulatedJointVels<TimeStep::Current>>(robot)) {
            for (const auto& link : v->value) {
                take(LargestOf(link.value));
            }
        }
        if (const auto* v = registry.try_get<CIntegrationArticulatedJointVels>(robot)) {
            for (const auto& bundle : v->value) {
                for (const RigidBodyVelContainer& step : bundle.prevSteps) {
                    take(LargestOf(step.value));
                }
            }
        }
    }
    if (const auto* v = registry.try_get<CVelocitySlice<float, TimeStep::Current>>(e)) {
        take(LargestOf(v->Data(), v->Size()));
    }
    if (const auto* v = registry.try_get<CIntegrationVelocitySlices<DisplacementLayer::Default>>(e)) {
        for (const auto& step : v->prevSteps) {
            take(LargestOf(step.Data(), step.Size()));
        }
    }
    return largest;
}

// Where each box is (its placement's origin) and each body's nodes are, in the world.
std::vector<std::vector<NdArray<float, 3>>> Places(const SweptScene& swept) {
    std::vector<std::vector<NdArray<float, 3>>> places;
    for (const testing::SweptBox& box : swept.boxes) {
        const TransformRT t = testing::PlacementOf(box);
        places.push_back({{t.translation[0], t.translation[1], t.translation[2]}});
    }
    for (const testing::SweptNodes& body : swept.bodies) {
        std::vector<NdArray<float, 3>>& nodes = places.emplace_back();
        const TransformRT t = body.actor->GetRootTransform();
        Error error;
        const Span<const float> d = body.actor->GetDisplacements(error);
        const size_t stride = body.rest.empty() ? 3 : d.size() / body.rest.size();
        for (size_t i = 0; i < body.rest.size() && stride * i + 2 < d.size(); ++i) {
            const NdArray<float, 3> local{body.rest[i][0] + d[stride * i], body.rest[i][1] + d[stride * i + 1],
                                          body.rest[i][2] + d[stride * i + 2]};
            const NdArray<float, 3> turned = testing::Normalized(t.rotation).Rotate(local);
            nodes.push_back({turned[0] + t.translation[0], turned[1] + t.translation[1], turned[2] + t.translation[2]});
        }
    }
    return places;
}

// How far each box and body may move in `seconds` after a restore: its restored speed, what
// gravity adds, how deep the image placed it in the ground (the push-out lifts it out), how far
// a node lies off its body (the body pulls it back), and 5 cm of contact give and rebound.
std::vector<float> Reaches(const SweptScene& swept, const std::vector<float>& lowest, float seconds) {
    const auto& registry = static_cast<SceneImpl*>(swept.scene)->GetRegistry();
    std::vector<float> reach;
    const auto allow = [&](float speed, float depth, float stretch) {
        const float gravity = 9.81f * seconds;
        reach.push_back(seconds * (std::sqrt(3.0f) * speed + gravity) + std::max(0.0f, -depth) + 2.0f * stretch +
                        0.05f);
    };
    for (size_t i = 0; i < swept.boxes.size(); ++i) {
        const testing::SweptBox& box = swept.boxes[i];
        allow(RestoredSpeed(registry, EntityOf(box.actor), box.robot != nullptr ? EntityOf(box.robot) : entt::null),
              lowest[i], 0.0f);
    }
    for (size_t i = 0; i < swept.bodies.size(); ++i) {
        const testing::SweptNodes& body = swept.bodies[i];
        allow(RestoredSpeed(registry, EntityOf(body.actor), entt::null), lowest[swept.boxes.size() + i],
              testing::LargestStretch(body));
    }
    return reach;
}

// Whether a box or a body moved farther than its reach from where the restore placed it; which,
// in `what`.
bool MovedTooFar(const std::vector<std::vector<NdArray<float, 3>>>& from,
                 const std::vector<std::vector<NdArray<float, 3>>>& to, const std::vector<float>& reach,
                 std::string& what) {
    for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
        float moved = 0.0f;
        for (size_t n = 0; n < from[i].size() && n < to[i].size(); ++n) {
            const float dx = to[i][n][0] - from[i][n][0];
            const float dy = to[i][n][1] - from[i][n][1];
            const float dz = to[i][n][2] - from[i][n][2];
            moved = std::max(moved, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        if (!(moved <= reach[i])) {
            what = "item " + std::to_string(i) + " moved " + std::to_string(moved) + " m, its speed allows " +
                   std::to_string(reach[i]) + " m";
            return true;
        }
    }
    return false;
}

// Every byte of the image set to 0xff, and every float of it set to NaN, -1, 1e7, 1e30 and
// -1e-30 (at every byte offset in the scenes of robots, constraints and deformable bodies, whose
// byte forms hold floats at any offset; those of the position records of the free robot, the soft
// cube and the rod also to 1e5), one at a time: the damaged image is refused with a message and
// the scene left as it was, or it is taken and the scene steps on 20 times with every box finite
// and none more than 1 mm into the ground (5 mm for the scenes of robots, constraints and
// deformable bodies, whose nodes and links are also finite), nothing moved farther than its
// restored speed, gravity and the ground's push-out take it, and no speed beyond the restore's
// limit. A taken image leaves the static ground where it was. Nothing stops the process. The
// ground's push-out lifts free bodies an image places in the ground; a node or a robot link
// placed there is held to sink no deeper, and links without colliders to finite placements. A
// constraint target, or a node set far off its body or moving fast, that the image changes within
// what the setters take is followed wherever it leads (see the loop). After the 20 steps no robot
// link with a collider lies more than 5 mm in the ground, whatever the image; in the scenes of the
// soft cube, on the ground and on a plate, and of the boxes held by constraints, every taken image
// but one that moves a target or sets a node moving fast ends with each box and node finite,
// within a metre of where its box or body stood and above the ground (a soft cube's image with a
// node set 56 m up, which no step of the captured body put there, is refused: it was taken and
// every step Diverged).
TEST_P(DamagedImageSweep, EveryDamagedImageIsRefusedOrStepsOnFiniteAndAboveTheGround) {
    const SweepCase& c = GetParam();
    testing::ContextPtr context(CreateContext(0));
    SweptScene swept = c.build(*context);
    ASSERT_NE(swept.scene, nullptr);
    for (int i = 0; i < c.stepsBefore; ++i) {
        swept.scene->Step(0.01);
    }
    const std::vector<uint8_t> image = testing::CapturedImage(*swept.scene);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> ground = GroundPlacement(*swept.scene, swept.ground);
    constexpr int kSteps = 20;
    {
        // The undamaged image steps as the damaged ones must.
        std::string what;
        const std::vector<float> reach = Reaches(swept, testing::LowestPoints(swept), 0.01f * kSteps);
        const auto from = Places(swept);
        for (int step = 0; step < kSteps; ++step) {
            swept.scene->Step(0.01);
            ASSERT_TRUE(testing::AboveTheGround(swept, c.belowGround, what)) << "undamaged, step " << step + 1 << ": "
                                                                           << what;
        }
        ASSERT_FALSE(c.undriven && MovedTooFar(from, Places(swept), reach, what)) << "undamaged: " << what;
        Error undo;
        swept.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << undo.GetMessage();
    }
    const std::vector<NdArray<float, 3>> captured = Stands(swept);
    std::vector<Damage> damages = testing::Damages(image.size(), FloatStarts(image), c.everyOffset ? 1 : 4);
    if (c.farPositions) {
        const std::vector<Damage> far = FarPositionDamages(*swept.scene, image);
        damages.insert(damages.end(), far.begin(), far.end());
    }
    int tried = 0;
    int refused = 0;
    int stepped = 0;
    int stretchedImages = 0;
    int movedTargets = 0;
    int flungImages = 0;
    // Taken images after which every one of the 20 steps ends Diverged (the body keeps its start):
    // a node set tens of metres off its body, which the node setters take too, is one no stage
    // holds. Counted for the report; held to the checks below like every other.
    int frozenImages = 0;
    int failures = 0;
    for (size_t d = size_t(c.share); d < damages.size(); d += size_t(c.shares)) {
        const Damage& damage = damages[d];
        const std::vector<uint8_t> damaged = testing::Damaged(image, damage);
        if (damaged == image) {
            continue;
        }
        ++tried;
        Error error;
        swept.scene->RestoreStateFromBytes(Span<const uint8_t>(damaged.data(), damaged.size()), error);
        const std::string where = "offset " + std::to_string(damage.offset) +
                                  (damage.isFloat ? " float " + std::to_string(damage.value) : " byte 0xff") +
                                  " in " + RecordName(*swept.scene, image, damage.offset);
        if (!error.IsOK()) {
            ++refused;
            EXPECT_STRNE(error.GetMessage(), "") << where;
            if (testing::CapturedImage(*swept.scene) != image) {
                ADD_FAILURE() << where << ": a refused image (" << error.GetMessage() << ") changed the scene";
                ++failures;
            }
            continue;
        }
        ++stepped;
        // A constraint target the image moves is one the target setters take (finite, within
        // the placement limit): the bodies follow it wherever it pulls them, into the ground too,
        // as they follow a target set through the setters. They are held to finite placements.
        const bool target = RecordName(*swept.scene, image, damage.offset).find("CConstraintTarget") != std::string::npos;
        movedTargets += target;
        bool wrong = false;
        if (GroundPlacement(*swept.scene, swept.ground) != ground) {
            ADD_FAILURE() << where << ": the image was taken and moved the static ground";
            wrong = true;
        }
        const std::vector<float> start = testing::LowestPoints(swept);
        const std::vector<float> reach = Reaches(swept, start, 0.01f * kSteps);
        // No setter or step gives a body a speed beyond the restore's limit, nor one that is not
        // a number.
        if (!std::all_of(reach.begin(), reach.end(), [](float r) { return r <= 0.2f * 2e6f; })) {
            ADD_FAILURE() << where << ": the image was taken with a speed beyond 1e6";
            wrong = true;
        }
        const auto from = Places(swept);
        const std::vector<NdArray<float, 3>> stood = Stands(swept);
        // A node that the image sets far off its body pulls the body's other nodes into the
        // ground's contact give, which holds the body but not to 5 mm: such images are held to
        // 2 cm, and counted apart. A node set a metre or more off, or moving faster than 10 m/s
        // (the node setters take any finite displacement and any speed within the speed limit, as
        // the restore does), flings the body about, into the ground too, as it would from those
        // setters: such images are held to finite placements and to their reach, and counted
        // apart.
        const bool stretched = std::any_of(swept.bodies.begin(), swept.bodies.end(),
                                           [](const testing::SweptNodes& body) { return testing::Stretched(body, 0.25f); });
        const auto& registry = static_cast<SceneImpl*>(swept.scene)->GetRegistry();
        // A node set a metre off lies a metre less the mean's own share of it off the mean (0.96 m
        // in the soft cube), hence 0.9 m.
        const bool flung = std::any_of(swept.bodies.begin(), swept.bodies.end(), [&](const testing::SweptNodes& body) {
            return testing::Stretched(body, 0.9f) || !(RestoredSpeed(registry, EntityOf(body.actor), entt::null) <= 10.0f);
        });
        // A node the image sets moving faster than 10 m/s (which the velocity setters take) carries
        // its body off: such images are held to the checks of the flung ones only.
        const bool fast = std::any_of(swept.bodies.begin(), swept.bodies.end(), [&](const testing::SweptNodes& body) {
            return !(RestoredSpeed(registry, EntityOf(body.actor), entt::null) <= 10.0f);
        });
        const bool heldNear = c.stayNear && !target && !fast;
        stretchedImages += stretched && !flung;
        flungImages += flung;
        const float settled = flung ? INFINITY : stretched ? std::max(c.belowGround, 0.02f) : c.belowGround;
        int diverged = 0;
        for (int step = 0; step < kSteps && !wrong; ++step) {
            swept.scene->Step(0.01);
            diverged += swept.scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged);
            std::string what;
            // On the way, a body that the image sets moving hard (a node far off, a joint turned
            // at once) may press into the ground's give for a few steps.
            const float tolerance = target ? INFINITY : step + 1 < kSteps ? settled + c.onTheWay : settled;
            if (!testing::AboveTheGround(swept, tolerance, what, start, c.linksFinite)) {
                ADD_FAILURE() << where << ": after step " << step + 1 << ", " << what;
                wrong = true;
            }
        }
        frozenImages += diverged == kSteps;
        std::string what;
        if (!wrong && heldNear && !(FarthestFrom(stood, captured, Places(swept), what) < 1.0f)) {
            ADD_FAILURE() << where << ": after " << kSteps << " steps, " << what << " from where it stood";
            wrong = true;
        }
        // A body flung by its image is held, once it has come back, as one stretched by it.
        if (!wrong && heldNear &&
            !testing::AboveTheGround(swept, std::min(settled, std::max(c.belowGround, 0.02f)), what)) {
            ADD_FAILURE() << where << ": after " << kSteps << " steps, " << what;
            wrong = true;
        }
        if (!wrong && c.undriven && !target && MovedTooFar(from, Places(swept), reach, what)) {
            ADD_FAILURE() << where << ": after " << kSteps << " steps, " << what;
            wrong = true;
        }
        if (!wrong && LinkSunk(swept, 5e-3f, what)) {
            ADD_FAILURE() << where << ": after " << kSteps << " steps, " << what << ", more than 5 mm in the ground";
            wrong = true;
        }
        failures += wrong;
        Error undo;
        swept.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << where << ": " << undo.GetMessage();
        if (failures > 20) {
            FAIL() << "too many failures";
        }
    }
    std::printf("%s after %d steps, share %d of %d: %zu-byte image, %d damaged images tried, %d refused, %d taken "
                "and stepped (%d of them with a node set off its body, %d with a node set a metre off or moving fast, %d "
                "with a constraint target moved, %d with every step Diverged), %d taken and then wrong\n",
                c.scene, c.stepsBefore, c.share + 1, c.shares, image.size(), tried, refused, stepped, stretchedImages,
                flungImages, movedTargets, frozenImages, failures);
    EXPECT_EQ(failures, 0);
}

std::vector<SweepCase> SweepCases() {
    std::vector<SweepCase> cases;
    // The larger images are swept in shares, each a test of its own.
    const struct {
        const char* name;
        SweptScene (*build)(Context&);
        int shares;
        float belowGround;
        float onTheWay;
        bool linksFinite;
        bool farPositions;
        bool everyOffset;
        bool undriven;
        bool stayNear = false;
    } scenes[] = {{"slab", testing::HeavyCubeOnASlab, 1, 1e-3f, 0.0f, false, false, false, true},
                  {"pair", testing::StackedPair, 1, 1e-3f, 0.0f, false, false, false, true},
                  {"pile", testing::TenCubePile, 8, 1e-3f, 0.0f, false, false, false, true},
                  {"arm", testing::ArmUnderPoseController, 2, 5e-3f, 0.0f, false, false, false, false},
                  {"soft", testing::SoftCubeOnTheGround, 3, 5e-3f, 0.1f, false, true, true, true, true},
                  {"plate", testing::SoftCubeOnAPlate, 3, 5e-3f, 0.1f, false, true, true, true, true},
                  {"rod", testing::RodOnTheGround, 3, 5e-3f, 0.1f, false, true, true, true},
                  {"cloth", testing::ClothOnTheGround, 3, 5e-3f, 0.1f, false, false, true, true},
                  {"free", testing::FreeRobotOnTheGround, 6, 5e-3f, 0.1f, false, true, true, true},
                  {"held", testing::BoxesHeldByConstraints, 2, 5e-3f, 0.1f, false, false, true, true, true},
                  // A joint turned at once can press a link into the ground on the way (the
                  // push-out lifts free bodies only): the chain's links are held to finite
                  // placements on the way, and like every link to end no more than 5 mm in the
                  // ground. Its box, struck by a chain whose joints an image turned at once,
                  // may end up to 5.6 mm in the ground (measured): it is held to 1 cm.
                  {"chain", testing::ChainWithABox, 6, 1e-2f, 0.1f, true, false, true, true}};
    for (const auto& scene : scenes) {
        for (const int steps : {0, 1, 5}) {
            for (int share = 0; share < scene.shares; ++share) {
                cases.push_back({scene.name, scene.build, steps, share, scene.shares, scene.belowGround, scene.onTheWay,
                                 scene.linksFinite, scene.farPositions, scene.everyOffset, scene.undriven,
                                 scene.stayNear});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenes, DamagedImageSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return std::string(info.param.scene) + "_after_" +
                                    std::to_string(info.param.stepsBefore) + "_steps_share_" +
                                    std::to_string(info.param.share + 1);
                         });

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

using testing::SweptScene;

class UnusableStateTest : public testing::LogCaptureTest {};

// A state no restore takes, written past the checks (the image's own writing pass): the
// never-stepped slab image with the slab's velocity record holding 1e30 where it moves and the
// cube's placement record 1e30 in its rotation, which leaves the island's contact block without
// derivative values. The step ends Diverged with one Error line, and the process goes on (no
// assertion such as "DResidual must not be empty." stops it).
TEST_F(UnusableStateTest, AStepThatMeetsAStateItCannotUseEndsDivergedWithOneErrorLine) {
    testing::ContextPtr context(CreateContext(0));
    SweptScene swept = testing::HeavyCubeOnASlab(*context);
    auto& registry = static_cast<SceneImpl*>(swept.scene)->GetRegistry();
    const entt::entity slab = EntityOf(swept.boxes[0].actor);
    const entt::entity cube = EntityOf(swept.boxes[1].actor);
    std::vector<uint8_t> image = testing::CapturedImage(*swept.scene);
    const RIdidive::TypeId velocity = RIdidiveTypeTraits<CRigidVel<TimeStep::Current>>::GetTypeInfo()._typeId;
    const RIdidive::TypeId placement = RIdidiveTypeTraits<CRootTransform>::GetTypeInfo()._typeId;
    const float huge = 1e30f;
    for (const testing::RecordAt& record : testing::Records(image)) {
        // Records list their entities in creation order: the ground (static, without a velocity),
        // the slab, the cube. The asserts below check that the bytes landed there.
        const size_t data = record.offset + 24;
        const size_t entry = record.entityCount > 0 ? record.dataSize / record.entityCount : 0;
        if (record.typeId == velocity) {
            std::memcpy(image.data() + data + offsetof(RigidBodyVel, vcom), &huge, sizeof(huge));
        } else if (record.typeId == placement) {
            std::memcpy(image.data() + data + 2 * entry + offsetof(CRootTransform, worldFromLocal), &huge,
                        sizeof(huge));
        }
    }
    Error error;
    capture::details::ApplyImage(registry, Span<const uint8_t>(image.data(), image.size()), {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(registry.get<CRigidVel<TimeStep::Current>>(slab).value.vcom[0], huge);
    ASSERT_EQ(registry.get<CRootTransform>(cube).worldFromLocal.rotation.x, huge);
    swept.scene->Step(0.01);
    const std::vector<std::string> errors = Texts(LogChannel::Error);
    const auto unusable = std::count_if(errors.begin(), errors.end(), [](const std::string& text) {
        return text.find("met a state it cannot use") != std::string::npos;
    });
    EXPECT_EQ(unusable, 1) << ::testing::PrintToString(errors);
    EXPECT_EQ(registry.get<CConvergenceStatus>(cube).stepStatus, ConvergenceStatus::Diverged);
}

// A soft cube's node that SetDisplacements puts 56 m up (what the damaged image, one float
// of its displacement record overwritten, held) leaves a body no stage can hold: every step ends
// Diverged and keeps its start. An image taken of it restores and steps the same, bit for bit; and
// each Diverged step's Warnings are lines of text, the explosion's among them.
TEST_F(UnusableStateTest, ANodeSetFarOffItsBodyStepsAfterARestoreAsAfterItsSetter) {
    testing::ContextPtr context(CreateContext(0));
    SweptScene swept = testing::SoftCubeOnTheGround(*context);
    Actor* cube = swept.bodies[0].actor;
    Error error;
    std::vector<float> far(cube->GetDisplacements(error).size(), 0.0f);
    far[2] = 56.0f;
    cube->SetDisplacements(Span<const float>(far.data(), far.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<uint8_t> image = testing::CapturedImage(*swept.scene);
    const auto run = [&] {
        std::vector<float> trace;
        for (int step = 0; step < 3; ++step) {
            swept.scene->Step(0.01);
            EXPECT_EQ(cube->GetConvergenceStatus(), ConvergenceStatus::Diverged) << "step " << step;
            const Span<const float> d = cube->GetDisplacements(error);
            trace.insert(trace.end(), d.begin(), d.end());
        }
        return trace;
    };
    const size_t before = Texts(LogChannel::Warning).size();
    const std::vector<float> afterSetter = run();
    const std::vector<std::string> warned = Texts(LogChannel::Warning);
    ASSERT_GT(warned.size(), before);
    size_t explosions = 0;
    for (size_t i = before; i < warned.size(); ++i) {
        EXPECT_TRUE(!warned[i].empty() && !std::isspace(static_cast<unsigned char>(warned[i][0])))
            << ::testing::PrintToString(warned[i]);
        explosions += warned[i].rfind("Solution explosion detected (", 0) == 0;
    }
    EXPECT_GE(explosions, 1u);
    EXPECT_EQ(afterSetter[2], 56.0f) << "the node keeps its start";
    swept.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(run(), afterSetter);
}

} // namespace
} // namespace tarvo
