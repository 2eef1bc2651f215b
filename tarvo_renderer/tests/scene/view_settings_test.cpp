// View settings: defaults, their reflected JSON form and the tone mappers this Filament lacks.

#include <gtest/gtest.h>

#include <string>

#include <filament/ColorGrading.h>
#include <filament/View.h>

#include "render_test_util.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_renderer/scene/view_settings.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {
namespace {

// The one description of SceneViewSettings that all save and load calls here share, so writing and
// reading agree on the field names.
const RIdidive::TypeInfo& SettingsType() { return RIdidiveTypeTraits<SceneViewSettings>::GetTypeInfo(); }

// Adds nothing of its own; the base class supplies Messages(), which the warning test reads.
class ViewSettingsTest : public tarvo::testing::LogCaptureTest {};

TEST_F(ViewSettingsTest, JsonFormHasEveryFieldWithItsDefault) {
    const SceneViewSettings defaults;
    const std::string json = RIdidive::detail::SaveToJsonString(&defaults, SettingsType(), false);
    // Keys come sorted; floats in their shortest form.
    EXPECT_EQ(json, "{\"bloomEnabled\":true,\"bloomStrength\":0.05,\"exposure\":0,"
                    "\"msaaEnabled\":true,\"msaaSampleCount\":4,\"postProcessingEnabled\":true,"
                    "\"shadowsEnabled\":true,\"showSkybox\":false,\"ssaoEnabled\":true,\"toneMapper\":\"Filmic\","
                    "\"vignetteEnabled\":true}");
    // A value-initialised enum is zero, which is Linear, while the settings start at Filmic. A
    // zeroed tone mapper is therefore not the same as the default one.
    EXPECT_EQ(static_cast<int>(ToneMapperSetting{}), static_cast<int>(ToneMapperSetting::Linear));
}

TEST_F(ViewSettingsTest, RoundTripsThroughJson) {
    SceneViewSettings changed;
    changed.msaaEnabled = false;
    changed.msaaSampleCount = 8;
    changed.ssaoEnabled = false;
    changed.bloomStrength = 0.25f;
    changed.exposure = -1.5f;
    changed.toneMapper = ToneMapperSetting::ACES;
    changed.showSkybox = true;
    const std::string json = RIdidive::detail::SaveToJsonString(&changed, SettingsType(), true);
    SceneViewSettings read;
    // Starts at a value the loader would not report for a good document, so the 0 below proves
    // that it was written.
    int issues = -1;
    RIdidive::detail::LoadFromJsonString(&read, SettingsType(), json, {}, issues);
    EXPECT_EQ(issues, 0);
    // Comparing the saved text checks all reflected fields at once, including those left at their
    // defaults, without needing an equality operator.
    EXPECT_EQ(RIdidive::detail::SaveToJsonString(&read, SettingsType(), true), json);
    EXPECT_EQ(read.toneMapper, ToneMapperSetting::ACES);
    EXPECT_FLOAT_EQ(read.exposure, -1.5f);

    // Absent keys keep their defaults; tone mappers are read by name.
    SceneViewSettings partial;
    // A document with a single key: loading writes only the field it names, so msaaEnabled and
    // msaaSampleCount checked below must still hold true and 4.
    RIdidive::detail::LoadFromJsonString(&partial, SettingsType(), "{\"toneMapper\":\"PBRNeutral\"}", {}, issues);
    EXPECT_EQ(static_cast<int>(partial.toneMapper), 3);
    EXPECT_TRUE(partial.msaaEnabled);
    EXPECT_EQ(partial.msaaSampleCount, 4);
}

TEST_F(ViewSettingsTest, ApplyingReplacesTheColourGradingAndConfiguresTheView) {
    NoopEngine engine;
    ASSERT_NE(engine.get(), nullptr);
    filament::View* view = engine->createView();
    // Passed by reference: ApplyViewSettingsToView stores the colour grading it creates here and
    // replaces it on the next call, so the same variable must be handed in each time.
    filament::ColorGrading* slot = nullptr;
    SceneViewSettings settings;
    settings.postProcessingEnabled = false;
    settings.shadowsEnabled = false;
    // 0x104 is 260; its low byte is 0x04, hence the sample count of 4 expected below.
    settings.msaaSampleCount = 0x104; // only the low 8 bits reach the view
    ApplyViewSettingsToView(engine.get(), view, slot, settings);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(view->getColorGrading(), slot);
    EXPECT_FALSE(view->isPostProcessingEnabled());
    EXPECT_FALSE(view->isShadowingEnabled());
    EXPECT_EQ(view->getSampleCount(), 4);
    // Bloom is still enabled although post-processing is off as a whole: the master switch does
    // not alter the separate options.
    EXPECT_TRUE(view->getBloomOptions().enabled);
    EXPECT_FLOAT_EQ(view->getBloomOptions().strength, 0.05f);
    EXPECT_TRUE(view->getAmbientOcclusionOptions().enabled);
    EXPECT_FLOAT_EQ(view->getVignetteOptions().midPoint, 0.75f);

    // Turning MSAA off overrides the count, which still holds 0x104, and the view falls back to 1
    // sample.
    settings.msaaEnabled = false;
    settings.postProcessingEnabled = true;
    ApplyViewSettingsToView(engine.get(), view, slot, settings);
    EXPECT_EQ(view->getColorGrading(), slot);
    EXPECT_TRUE(view->isPostProcessingEnabled());
    EXPECT_EQ(view->getSampleCount(), 1);
    // No scene is involved, so the test itself owns the colour grading and the view and must
    // release both before the engine goes out of scope.
    engine->destroy(slot);
    engine->destroy(view);
}

TEST_F(ViewSettingsTest, MissingToneMappersWarnOncePerProcess) {
    NoopEngine engine;
    ASSERT_NE(engine.get(), nullptr);
    filament::View* view = engine->createView();
    filament::ColorGrading* slot = nullptr;
    SceneViewSettings settings;
    for (const auto toneMapper : {ToneMapperSetting::GT7, ToneMapperSetting::PBRNeutral, ToneMapperSetting::GT7,
                                  static_cast<ToneMapperSetting>(9)}) {
        settings.toneMapper = toneMapper;
        // GT7 comes twice and 9 names no setting, yet all four calls together may add at most one
        // warning. The slot is reused, so only the last colour grading is left to destroy.
        ApplyViewSettingsToView(engine.get(), view, slot, settings);
    }
    // This process may have warned before this test; never more than once.
    EXPECT_LE(Messages().size(), 1u);
    // Runs zero times when the warning was already given earlier in the process; otherwise it
    // checks the channel of the single message.
    for (const auto& message : Messages()) {
        EXPECT_EQ(message.channel, tarvo::LogChannel::Warning);
    }
    engine->destroy(slot);
    engine->destroy(view);
}

} // namespace
} // namespace tarvo_renderer::testing
