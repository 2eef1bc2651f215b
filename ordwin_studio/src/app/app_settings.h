#pragma once

#include <string>
#include <unordered_map>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_renderer/scene/view_settings.h"

namespace ordwin::studio {

// The view settings every editor's viewport uses, and the studio renderer's clear colour.
struct GraphicsSettings {
    tarvo_renderer::SceneViewSettings view;
    tarvo::NdArray<float, 4> clearColor{{0.056f, 0.058f, 0.074f, 1.0f}};
};

// The log console's level toggles and its error focus.
struct LogConsoleSettings {
    bool focusOnError = true;
    bool showVerbose = false;
    bool showInfo = true;
    bool showWarning = true;
    bool showError = true;
};

// The studio's settings record (the groups built so far), saved as reflection JSON. The field
// names are the file's member names.
struct AppSettings {
    GraphicsSettings graphics;
    LogConsoleSettings logConsole;
    // Window name to whether the window is open.
    std::unordered_map<std::string, bool> windowVisibility;
};

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::GraphicsSettings)
SR_DeclareTypeInfo(, ordwin::studio::LogConsoleSettings)
SR_DeclareTypeInfo(, ordwin::studio::AppSettings)
