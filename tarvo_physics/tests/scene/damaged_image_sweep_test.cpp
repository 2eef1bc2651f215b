#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "scene/damaged_image_scenes.h"
#include "testing/actor_placements.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_capture.h"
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
};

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

class DamagedImageSweep : public testing::LogCaptureTest, public ::testing::WithParamInterface<SweepCase> {};

// Whether the ground's placement before the step differs from its placement now: its owner moved
// it (what an image may hold), and the step moves it at (now - before) / h into what rests on it.
bool GroundMoving(Scene& scene, Actor* ground) {
    auto& registry = static_cast<SceneImpl*>(&scene)->GetRegistry();
    const auto& root = registry.get<CRootTransform>(static_cast<entt::entity>(ground->GetHandle().GetEntityValue()));
    return std::memcmp(&root.worldFromLocal, &root.worldFromLocalPrev, sizeof(TransformRT)) != 0;
}

// Every byte of the image set to 0xff, and every float of it set to NaN, -1, 1e30 and -1e-30, one
// at a time: the damaged image is refused with a message and the scene left as it was, or it is
// taken and the scene steps on 20 times with every box finite and none more than 1 mm into the
// ground. Nothing stops the process. An image that moves the ground's previous placement sets
// the ground moving (up to 100 m/s) into the boxes, which may then press deeper into it: those
// boxes are held to finite placements only, and counted apart.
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
    const std::vector<Damage> damages = testing::Damages(image.size(), FloatStarts(image));
    int refused = 0;
    int stepped = 0;
    int groundMoving = 0;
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
                                  (damage.isFloat ? " float " + std::to_string(damage.value) : " byte 0xff");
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
        for (int step = 0; step < 20; ++step) {
            swept.scene->Step(0.01);
            std::string what;
            if (!testing::AboveTheGround(swept, moving ? INFINITY : 1e-3f, what)) {
                ADD_FAILURE() << where << ": after step " << step + 1 << ", " << what;
                ++failures;
                break;
            }
        }
        Error undo;
        swept.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), undo);
        ASSERT_TRUE(undo.IsOK()) << where << ": " << undo.GetMessage();
        if (failures > 20) {
            FAIL() << "too many failures";
        }
    }
    std::printf("%s after %d steps, share %d of %d: %zu-byte image, %zu damaged images, %d refused, %d taken and "
                "stepped (%d of them with the ground set moving)\n",
                c.scene, c.stepsBefore, c.share + 1, c.shares, image.size(), damages.size(), refused, stepped,
                groundMoving);
    EXPECT_EQ(failures, 0);
}

std::vector<SweepCase> SweepCases() {
    std::vector<SweepCase> cases;
    // The pile's images, four times as many, are swept in four shares, each a test of its own.
    const struct {
        const char* name;
        SweptScene (*build)(Context&);
        int shares;
    } scenes[] = {{"slab", testing::HeavyCubeOnASlab, 1}, {"pair", testing::StackedPair, 1},
                  {"pile", testing::TenCubePile, 4}};
    for (const auto& scene : scenes) {
        for (const int steps : {0, 1, 5}) {
            for (int share = 0; share < scene.shares; ++share) {
                cases.push_back({scene.name, scene.build, steps, share, scene.shares});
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
