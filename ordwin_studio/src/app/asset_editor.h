#pragma once

#include "app/app_settings.h"

namespace ordwin::studio {

// What the studio asks of every open editor when the settings change. The editor tabs own the
// editors; the studio keeps them in tab order.
class AssetEditor {
public:
    virtual ~AssetEditor() = default;
    // The whole settings record after a finished change (the drag spring, visualisation colours...).
    virtual void ApplySettings(const AppSettings& settings) = 0;
    // The graphics view settings, live while a value is being dragged.
    virtual void ApplyViewSettings(const tarvo_renderer::SceneViewSettings& view) = 0;
};

} // namespace ordwin::studio
