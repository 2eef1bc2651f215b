#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scene/damaged_image_scenes.h"
#include "testing/actor_placements.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

using testing::Damage;
using testing::SweptScene;

struct SweepCase {
    const char* scene;
    SweptScene (*build)(Context&);
    int stepsBefore;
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

class DamagedImageSweep : public ::testing::TestWithParam<SweepCase> {};

// Every byte of the image set to 0xff, and every float of it set to NaN, -1, 1e30 and -1e-30, one
// at a time: the damaged image is refused with a message and the scene left as it was, or it is
// taken and the scene steps on 20 times with every box finite and none more than 1 mm into the
// ground. Nothing stops the process.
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
    int failures = 0;
    for (const Damage& damage : damages) {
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
        for (int step = 0; step < 20; ++step) {
            swept.scene->Step(0.01);
            std::string what;
            if (!testing::AboveTheGround(swept, 1e-3f, what)) {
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
    std::printf("%s after %d steps: %zu-byte image, %zu damaged images, %d refused, %d taken and stepped\n",
                c.scene, c.stepsBefore, image.size(), damages.size(), refused, stepped);
}

std::vector<SweepCase> SweepCases() {
    std::vector<SweepCase> cases;
    const struct {
        const char* name;
        SweptScene (*build)(Context&);
    } scenes[] = {{"slab", testing::HeavyCubeOnASlab}, {"pair", testing::StackedPair}, {"pile", testing::TenCubePile}};
    for (const auto& scene : scenes) {
        for (const int steps : {0, 1, 5}) {
            cases.push_back({scene.name, scene.build, steps});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenes, DamagedImageSweep, ::testing::ValuesIn(SweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return std::string(info.param.scene) + "_after_" +
                                    std::to_string(info.param.stepsBefore) + "_steps";
                         });

} // namespace
} // namespace tarvo
