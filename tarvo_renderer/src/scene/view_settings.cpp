/*
 * Translates the renderer's own view settings into Filament's option structs and sets them on one
 * view. Each option struct is filled afresh and replaces the view's previous one, so a call does
 * not depend on earlier calls. Tone mapping takes a different path: it is baked into a
 * ColorGrading object that is rebuilt on each call and handed back through the caller's slot. The
 * caller keeps that slot between calls and has to destroy its last content.
 */
#include "tarvo_renderer/scene/view_settings.h"

#include <atomic>

#include <filament/ColorGrading.h>
#include <filament/Engine.h>
#include <filament/View.h>

#include "tarvo_core/utils/log.h"

SR_BeginEnum(tarvo_renderer::ToneMapperSetting)
    SR_EnumItem(Linear)
    SR_EnumItem(ACES)
    SR_EnumItem(Filmic)
    SR_EnumItem(PBRNeutral)
    SR_EnumItem(GT7)
SR_EndEnum()

SR_BeginStruct(tarvo_renderer::SceneViewSettings)
    SR_Field(msaaEnabled)
    SR_Field(msaaSampleCount)
    SR_Field(shadowsEnabled)
    SR_Field(ssaoEnabled)
    SR_Field(postProcessingEnabled)
    SR_Field(bloomEnabled)
    SR_Field(bloomStrength)
    SR_Field(vignetteEnabled)
    SR_Field(exposure)
    SR_Field(toneMapper)
    SR_Field(showSkybox)
SR_EndStruct()

namespace tarvo_renderer {

namespace {

using ToneMapping = filament::ColorGrading::ToneMapping;

// Picks the closest tone mapping Filament offers here; Linear and values outside the enum end in
// the default branch.
ToneMapping ToneMappingFor(ToneMapperSetting setting) {
    switch (setting) {
    case ToneMapperSetting::ACES:
        return ToneMapping::ACES;
    case ToneMapperSetting::Filmic:
        return ToneMapping::FILMIC;
    case ToneMapperSetting::PBRNeutral:
    case ToneMapperSetting::GT7: {
        static std::atomic<bool> warned{false};
        // exchange() returns the old value, so the first call sees false and logs while later ones
        // see true and stay silent. Being atomic, this also holds when several threads arrive
        // together.
        if (!warned.exchange(true)) {
            TARVO_LOG_WARNING("The tone mappers PBRNeutral and GT7 are not available in this Filament; Filmic is used.");
        }
        return ToneMapping::FILMIC;
    }
    default:
        return ToneMapping::LINEAR;
    }
}

} // namespace

void ApplyViewSettingsToView(filament::Engine* engine, filament::View* view, filament::ColorGrading*& colorGradingSlot,
                             const SceneViewSettings& settings) {
    using QualityLevel = filament::View::QualityLevel;
    // With post-processing off, Filament skips bloom, vignette and colour grading, though they are
    // still configured below and take effect once it is switched on again.
    view->setPostProcessingEnabled(settings.postProcessingEnabled);
    // This Filament takes the multisampling as a sample count: 1 is off.
    view->setSampleCount(settings.msaaEnabled ? static_cast<uint8_t>(settings.msaaSampleCount) : 1);

    // Only the switch and the strength come from the settings; the rest is a fixed look. The dirt
    // strength has no effect without a dirt texture, nor do the ghost, halo and starburst values
    // while lensFlare is false.
    filament::View::BloomOptions bloom;
    bloom.enabled = settings.bloomEnabled;
    bloom.strength = settings.bloomStrength;
    bloom.dirt = nullptr;
    bloom.dirtStrength = 0.2f;
    bloom.resolution = 360;
    bloom.levels = 6;
    bloom.blendMode = filament::View::BloomOptions::BlendMode::ADD;
    bloom.threshold = true;
    bloom.highlight = 1000.0f;
    bloom.lensFlare = false;
    bloom.starburst = true;
    bloom.chromaticAberration = 0.005f;
    bloom.ghostCount = 4;
    bloom.ghostSpacing = 0.6f;
    bloom.ghostThreshold = 10.0f;
    bloom.haloThickness = 0.1f;
    bloom.haloRadius = 0.4f;
    bloom.haloThreshold = 10.0f;
    view->setBloomOptions(bloom);

    // This Filament's ambient occlusion is SAO only: the GTAO choice and its slice, step and
    // thickness settings have no counterpart here.
    filament::View::AmbientOcclusionOptions occlusion;
    occlusion.enabled = settings.ssaoEnabled;
    occlusion.radius = 0.1f;
    occlusion.power = 1.0f;
    occlusion.bias = 0.0005f;
    occlusion.resolution = 1.0f;
    occlusion.intensity = 1.0f;
    occlusion.quality = QualityLevel::HIGH;
    occlusion.lowPassFilter = QualityLevel::HIGH;
    occlusion.upsampling = QualityLevel::HIGH;
    occlusion.minHorizonAngleRad = 0.0f;
    // Cone-traced contact shadows are off, so the ssct values after this line are inert until it
    // is enabled.
    occlusion.ssct.enabled = false;
    occlusion.ssct.lightConeRad = 1.0f;
    occlusion.ssct.shadowDistance = 0.3f;
    occlusion.ssct.contactDistanceMax = 1.0f;
    occlusion.ssct.intensity = 0.8f;
    occlusion.ssct.lightDirection = {0.0f, -1.0f, 0.0f};
    occlusion.ssct.depthBias = 0.01f;
    occlusion.ssct.depthSlopeBias = 0.01f;
    occlusion.ssct.sampleCount = 4;
    occlusion.ssct.rayCount = 1;
    view->setAmbientOcclusionOptions(occlusion);

    filament::View::VignetteOptions vignette;
    vignette.enabled = settings.vignetteEnabled;
    vignette.midPoint = 0.75f;
    vignette.roundness = 0.5f;
    vignette.feather = 0.5f;
    vignette.color = {0.0f, 0.0f, 0.0f, 1.0f};
    view->setVignetteOptions(vignette);

    view->setShadowingEnabled(settings.shadowsEnabled);
    view->setShadowType(filament::View::ShadowType::PCF);
    // These options matter only to variance shadow maps; with PCF selected above they change
    // nothing.
    filament::View::VsmShadowOptions vsm;
    vsm.anisotropy = 1;
    view->setVsmShadowOptions(vsm);

    // The old object is released first, as overwriting the slot would lose the only pointer kept
    // here. The slot must therefore hold null or an object of this same engine.
    if (colorGradingSlot != nullptr) {
        engine->destroy(colorGradingSlot);
        colorGradingSlot = nullptr;
    }
    // The output is sRGB already in this Filament, and its colour grading has no exposure.
    colorGradingSlot = filament::ColorGrading::Builder()
                           .quality(filament::ColorGrading::QualityLevel::HIGH)
                           .toneMapping(ToneMappingFor(settings.toneMapper))
                           .build(*engine);
    // Must follow the rebuild on each call: until then the view still refers to the object
    // destroyed above.
    view->setColorGrading(colorGradingSlot);
}

} // namespace tarvo_renderer
