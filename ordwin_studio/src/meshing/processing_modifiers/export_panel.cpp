/*
 * Implements the panel pieces shared by the export methods. The browser works across frames: Open
 * clears the shared answer and starts the dialog, the callback fills the answer, and TakeAnswer
 * empties it at a later draw.
 */
#include "meshing/processing_modifiers/export_panel.h"

#include <imgui.h>
#include <picojson.h>

#include "app/file_dialog.h"
#include "ordwin_robotics/robotics.h"
#include "ui/asset_browser_host.h"

namespace ordwin::studio {

void ShowAutoPathSwitch(const char* label, bool& autoPath, const char* tooltip, MeshProcessingMethod& method,
                        MethodPanelContext& ctx) {
    ImGui::TextUnformatted("Auto");
    ImGui::SameLine();
    if (ImGui::Checkbox(label, &autoPath)) {
        // The checkbox has already stored the new value, so a method that derives its path only
        // while autoPath is set fills it in on switching on and keeps the current path on
        // switching off.
        method.UpdateDefaultOutputPath(ctx.sourcePath);
    }
    ShowMethodTooltip(ctx, tooltip);
}

void DropAutoPath(picojson::value& properties, bool autoPath, const char* key) {
    if (autoPath && properties.is<picojson::object>()) {
        properties.get<picojson::object>().erase(key);
    }
}

void ShowOutputPathConflict(const MethodPanelContext& ctx) {
    if (!ctx.outputPathConflict) {
        return;
    }
    ImGui::TextColored(ImVec4(1.0f, 0.4f, 0.3f, 1.0f), "Another export writes to this same file.");
    ShowMethodTooltip(ctx, "Two enabled export modifiers share an output path, so one silently overwrites the other. "
                           "Turn Auto off on one of them and give it a path of its own.");
}

void ExportPathBrowser::Open(IAssetBrowserHost* studio, std::string title, std::vector<std::string> patterns,
                             std::string description, const std::string& startPath) {
    if (studio == nullptr) {
        return;
    }
    {
        // Its own error object keeps a folder failure from stopping the dialog.
        tarvo::ScopedError warning(tarvo::LogChannel::Warning);
        ordwin::robotics::EnsureDirectoriesCreated(startPath, warning.error);
    }
    *_answer = std::nullopt;
    studio->GetFileDialog().OpenFile(std::move(title), std::move(patterns), std::move(description), true,
                                     tarvo::Path(startPath), [answer = _answer](const tarvo::Path& chosen) {
                                         if (!chosen.IsEmpty()) {
                                             *answer = chosen.ToString();
                                         }
                                     });
}

std::optional<std::string> ExportPathBrowser::TakeAnswer() {
    // Moving out of an optional leaves it engaged, so without the reset below the next draw would
    // take a second, moved-from answer.
    std::optional<std::string> answer = std::move(*_answer);
    *_answer = std::nullopt;
    return answer;
}

} // namespace ordwin::studio
