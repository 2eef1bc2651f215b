#pragma once

#include <cstdint>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_renderer/export.h"

namespace filament {
class ColorGrading;
class Engine;
class View;
} // namespace filament

namespace tarvo_renderer {

// Tone-mapping operator of a view. Any other stored value selects Linear.
enum class ToneMapperSetting : uint8_t {
    Linear = 0,
    ACES = 1,
    Filmic = 2,
    // The next two are kept for stored settings; this Filament has neither and draws them Filmic.
    PBRNeutral = 3,
    GT7 = 4,
};

// The rendering-quality switches a user can change for a view. The field names are the JSON keys.
struct SceneViewSettings {
    bool msaaEnabled = true;
    // Samples per pixel; only the low 8 bits reach the view.
    int32_t msaaSampleCount = 4;
    bool shadowsEnabled = true;
    bool ssaoEnabled = true;
    // Bloom, vignette, tone mapping and colour grading need post-processing.
    bool postProcessingEnabled = true;
    bool bloomEnabled = true;
    float bloomStrength = 0.05f;
    bool vignetteEnabled = true;
    // In stops (EV). This Filament's colour grading has no exposure adjustment: stored, not applied.
    float exposure = 0.0f;
    ToneMapperSetting toneMapper = ToneMapperSetting::Filmic;
    // The scene's skybox is visible.
    bool showSkybox = false;
};

// Configures the view completely from the settings, filling every option the record does not carry
// with fixed values. The colour grading in colorGradingSlot (if any) is destroyed on the engine and
// replaced by a new one, which the slot's owner then owns and the view uses.
TARVO_RENDERER_API void ApplyViewSettingsToView(filament::Engine* engine, filament::View* view,
                                                filament::ColorGrading*& colorGradingSlot,
                                                const SceneViewSettings& settings);

} // namespace tarvo_renderer

SR_DeclareTypeInfo(TARVO_RENDERER_API, tarvo_renderer::ToneMapperSetting)
SR_DeclareTypeInfo(TARVO_RENDERER_API, tarvo_renderer::SceneViewSettings)
