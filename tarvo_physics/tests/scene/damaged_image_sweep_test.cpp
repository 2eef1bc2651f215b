#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
#include "rigid/tarvo_rigid.h"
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
    // Every float of the position records also set to 1e5 and 1e7 (1e30 is among every float's
    // values): what lies beyond the placement limit but within the float range.
    bool farPositions = false;
};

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

// 1e5 and 1e7 at every float's place of the position records.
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
            for (const float value : {1e5f, 1e7f}) {
                out.push_back({offset, true, value, 0});
            }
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

// Whether the ground's placement before the step differs from its placement now: its owner moved
// it (what an image may hold), and the step moves it at (now - before) / h into what rests on it.
bool GroundMoving(Scene& scene, Actor* ground) {
    auto& registry = static_cast<SceneImpl*>(&scene)->GetRegistry();
    const auto& root = registry.get<CRootTransform>(static_cast<entt::entity>(ground->GetHandle().GetEntityValue()));
    return std::memcmp(&root.worldFromLocal, &root.worldFromLocalPrev, sizeof(TransformRT)) != 0;
}

// Every byte of the image set to 0xff, and every float of it set to NaN, -1, 1e30 and -1e-30 (and
// those of the position records of the free robot, the soft cube and the rod to 1e5 and 1e7), one
// at a time: the damaged image is refused with a message and the scene left as it was, or it is
// taken and the scene steps on 20 times with every box finite and none more than 1 mm into the
// ground (5 mm for the scenes of robots and deformable bodies, whose nodes and links are also
// finite). Nothing stops the process. An image that moves the ground's previous placement sets
// the ground moving (up to 100 m/s) into the boxes, which may then press deeper into it: those
// boxes are held to finite placements only, and counted apart. The ground's push-out lifts free
// bodies an image places in the ground; a node or a robot link placed there is held to sink no
// deeper, and links without colliders to finite placements. After the 20 steps no robot link with
// a collider lies more than 5 mm in the ground, whatever the image.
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
    {
        // The undamaged image steps as the damaged ones must.
        std::string what;
        for (int step = 0; step < 20; ++step) {
            swept.scene->Step(0.01);
            ASSERT_TRUE(testing::AboveTheGround(swept, c.belowGround, what)) << "undamaged, step " << step + 1 << ": "
                                                                           << what;
        }
        Error undo;
        swept.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << undo.GetMessage();
    }
    std::vector<Damage> damages = testing::Damages(image.size(), FloatStarts(image));
    if (c.farPositions) {
        const std::vector<Damage> far = FarPositionDamages(*swept.scene, image);
        damages.insert(damages.end(), far.begin(), far.end());
    }
    int refused = 0;
    int stepped = 0;
    int groundMoving = 0;
    int stretchedImages = 0;
    int sunkLinks = 0;
    int failures = 0;
    for (size_t d = size_t(c.share); d < damages.size(); d += size_t(c.shares)) {
        const Damage& damage = damages[d];
        const std::vector<uint8_t> damaged = testing::Damaged(image, damage);
        if (damaged == image) {
            continue;
        }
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
        const bool moving = GroundMoving(*swept.scene, swept.ground);
        groundMoving += moving;
        const std::vector<float> start = testing::LowestPoints(swept);
        // A node that the image sets far off its body pulls the body's other nodes into the
        // ground's contact give, which holds the body but not to 5 mm: such images are held to
        // 2 cm, and counted apart.
        const bool stretched = std::any_of(swept.bodies.begin(), swept.bodies.end(),
                                           [](const testing::SweptNodes& body) { return testing::Stretched(body, 0.25f); });
        stretchedImages += stretched;
        const float settled = stretched ? std::max(c.belowGround, 0.02f) : c.belowGround;
        for (int step = 0; step < 20; ++step) {
            swept.scene->Step(0.01);
            std::string what;
            // On the way, a body that the image sets moving hard (a node far off, a joint turned
            // at once) may press into the ground's give for a few steps.
            const float tolerance = moving ? INFINITY : step + 1 < 20 ? settled + c.onTheWay : settled;
            if (!testing::AboveTheGround(swept, tolerance, what, start, c.linksFinite)) {
                ADD_FAILURE() << where << ": after step " << step + 1 << ", " << what;
                ++failures;
                break;
            }
        }
        std::string what;
        if (LinkSunk(swept, 5e-3f, what)) {
            ADD_FAILURE() << where << ": after 20 steps, " << what << ", more than 5 mm in the ground";
            ++sunkLinks;
            ++failures;
        }
        Error undo;
        swept.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << where << ": " << undo.GetMessage();
        if (failures > 20) {
            FAIL() << "too many failures";
        }
    }
    std::printf("%s after %d steps, share %d of %d: %zu-byte image, %zu damaged images, %d refused, %d taken and "
                "stepped (%d of them with the ground set moving, %d with a node set far off, %d ending with a "
                "robot link more than 5 mm in the ground)\n",
                c.scene, c.stepsBefore, c.share + 1, c.shares, image.size(), damages.size(), refused, stepped,
                groundMoving, stretchedImages, sunkLinks);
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
    } scenes[] = {{"slab", testing::HeavyCubeOnASlab, 1, 1e-3f, 0.0f, false, false},
                  {"pair", testing::StackedPair, 1, 1e-3f, 0.0f, false, false},
                  {"pile", testing::TenCubePile, 4, 1e-3f, 0.0f, false, false},
                  {"arm", testing::ArmUnderPoseController, 2, 5e-3f, 0.0f, false, false},
                  {"soft", testing::SoftCubeOnTheGround, 1, 5e-3f, 0.1f, false, true},
                  {"rod", testing::RodOnTheGround, 1, 5e-3f, 0.1f, false, true},
                  {"cloth", testing::ClothOnTheGround, 1, 5e-3f, 0.1f, false, false},
                  {"free", testing::FreeRobotOnTheGround, 2, 5e-3f, 0.1f, false, true},
                  // A joint turned at once can press a link into the ground on the way (the
                  // push-out lifts free bodies only): the chain's links are held to finite
                  // placements on the way, and like every link to end no more than 5 mm in the
                  // ground. Its box, struck by a chain whose joints an image turned at once,
                  // may end up to 5.6 mm in the ground (measured): it is held to 1 cm.
                  {"chain", testing::ChainWithABox, 2, 1e-2f, 0.1f, true, false}};
    for (const auto& scene : scenes) {
        for (const int steps : {0, 1, 5}) {
            for (int share = 0; share < scene.shares; ++share) {
                cases.push_back({scene.name, scene.build, steps, share, scene.shares, scene.belowGround,
                                 scene.onTheWay, scene.linksFinite, scene.farPositions});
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
// never-stepped slab image with the cube's velocity record holding 1e30 where it turns. The step
// ends Diverged with one Error line, and the process goes on (no assertion such as "DResidual
// must not be empty." stops it).
TEST_F(UnusableStateTest, AStepThatMeetsAStateItCannotUseEndsDivergedWithOneErrorLine) {
    testing::ContextPtr context(CreateContext(0));
    SweptScene swept = testing::HeavyCubeOnASlab(*context);
    auto& registry = static_cast<SceneImpl*>(swept.scene)->GetRegistry();
    std::vector<uint8_t> image = testing::CapturedImage(*swept.scene);
    const RIdidive::TypeId velocity = RIdidiveTypeTraits<CRigidVel<TimeStep::Current>>::GetTypeInfo()._typeId;
    bool damaged = false;
    for (const testing::RecordAt& record : testing::Records(image)) {
        if (record.typeId == velocity) {
            const float huge = 1e30f;
            std::memcpy(image.data() + record.offset + 123, &huge, sizeof(huge));
            damaged = true;
        }
    }
    ASSERT_TRUE(damaged);
    Error error;
    capture::details::ApplyImage(registry, Span<const uint8_t>(image.data(), image.size()), {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    swept.scene->Step(0.01);
    const std::vector<std::string> errors = Texts(LogChannel::Error);
    const auto unusable = std::count_if(errors.begin(), errors.end(), [](const std::string& text) {
        return text.find("met a state it cannot use") != std::string::npos;
    });
    EXPECT_EQ(unusable, 1) << ::testing::PrintToString(errors);
    const auto cube = static_cast<entt::entity>(swept.boxes[1].actor->GetHandle().GetEntityValue());
    EXPECT_EQ(registry.get<CConvergenceStatus>(cube).stepStatus, ConvergenceStatus::Diverged);
}

} // namespace
} // namespace tarvo
