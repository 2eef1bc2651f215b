/*
 * Supplies the help shown in the studio: a fixed table of keys, a search for the documentation
 * folder, and the ImGui contents that present both. The search result is passed in by the caller,
 * and an empty path is a normal case that leaves a notice and the key table. Opening a guide is
 * left to a callback whose result decides whether the path is shown for opening by hand.
 */
#include "app/help_menu.h"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app.h"

namespace ordwin::studio {

const std::vector<StudioKey>& GetStudioKeys() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The entries are display text and bind no keys here.
    static const std::vector<StudioKey> keys = {
        {"Ctrl+O", "Open a file"},
        {"Ctrl+S", "Save the active document"},
        {"Ctrl+Shift+S", "Save all documents"},
        {"Ctrl+W", "Close the active tab"},
        {"Page Up / Page Down", "Next / previous tab"},
        {"Ctrl+Z", "Undo"},
        {"Ctrl+Y, Ctrl+Shift+Z", "Redo"},
        {"Ctrl+C / Ctrl+V / Ctrl+D", "Copy / paste / duplicate the selected actors (prefab editor)"},
        {"Delete, Backspace", "Delete the selection"},
        {"Space", "Play or pause the simulation"},
        {"Right Arrow", "One step while paused"},
        {"Escape", "Stop the simulation; close a menu or dialog"},
        {"W / E / R", "Gizmo: move / rotate / scale"},
        {"F, Keypad .", "Frame the selection"},
        {"Home", "Frame everything"},
        {"Keypad 1 / 3 / 7", "Front / right / top view (with Ctrl the opposite)"},
        {"Keypad 5", "Perspective or orthographic view"},
        {"Keypad 9", "The opposite view"},
        {"Alt + left drag", "Orbit the viewport's camera"},
        {"Middle drag / wheel", "Pan / zoom the viewport's camera"},
        {"Right drag + W A S D", "Fly the viewport's camera"},
        {"F10", "Focus mode (hide the tool windows)"},
        {"F11", "Borderless fullscreen"},
        {"Return", "In the file dialog: enter the folder typed or open the file"},
    };
    return keys;
}

tarvo::Path FindDocumentationFolder() {
    std::vector<std::filesystem::path> candidates;
    if (!GetExecutableDirectory().empty()) {
        candidates.push_back(std::filesystem::path(GetExecutableDirectory()) / "docs");
    }
#ifdef ORDWIN_STUDIO_DOCS_DIR
    candidates.emplace_back(ORDWIN_STUDIO_DOCS_DIR);
#endif
    // The first candidate holding usage.md wins, so a "docs" folder beside the executable goes
    // before the one set at build time. A folder without that file is passed over.
    for (const std::filesystem::path& folder : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(folder / "usage.md", error)) {
            return tarvo::Path(folder);
        }
    }
    return tarvo::Path();
}

void ShowDocumentationContents(const tarvo::Path& folder, const std::function<bool(const std::string&)>& open,
                               std::string& notOpened) {
    if (folder.IsEmpty()) {
        ImGui::TextWrapped("The documentation folder was not found beside the studio.");
    } else {
        ImGui::TextUnformatted("The documentation is in:");
        ImGui::TextUnformatted(folder.ToString().c_str());
        // The project's README beside the folder, then the folder's guides by name.
        std::vector<std::filesystem::path> guides;
        std::error_code error;
        // For "/opt/studio/docs" this looks for "/opt/studio/README.md".
        const std::filesystem::path readme = folder.AsFilesystemPath().parent_path() / "README.md";
        if (std::filesystem::is_regular_file(readme, error)) {
            guides.push_back(readme);
        }
        std::vector<std::filesystem::path> inside;
        // A failed open or step sets the error and ends the loop, keeping the guides found so far.
        for (std::filesystem::directory_iterator it(folder.AsFilesystemPath(), error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".md") {
                inside.push_back(it->path());
            }
        }
        // Directory order is unspecified, so without sorting the buttons could change places
        // between frames.
        std::sort(inside.begin(), inside.end());
        guides.insert(guides.end(), inside.begin(), inside.end());
        const auto openOrNote = [&](const std::string& path) {
            // The caller owns notOpened because this function runs anew each frame: the failed
            // path must outlast the click. The next success clears it.
            notOpened = open(path) ? std::string() : path;
        };
        if (ImGui::Button("Open Folder")) {
            openOrNote(folder.ToString());
        }
        for (const std::filesystem::path& guide : guides) {
            // Needed before the first guide too, as it follows the "Open Folder" button on the
            // same row.
            ImGui::SameLine();
            if (ImGui::Button(guide.filename().string().c_str())) {
                openOrNote(guide.string());
            }
        }
        if (!notOpened.empty()) {
            ImGui::TextWrapped("No program here could open it; open it from its path: %s", notOpened.c_str());
        }
    }
    ImGui::Separator();
    ImGui::TextUnformatted("Keys");
    if (ImGui::BeginTable("##keys", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV)) {
        for (const StudioKey& key : GetStudioKeys()) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(key.keys);
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(key.action);
        }
        // EndTable may be called only when BeginTable returned true, so it stays inside the
        // condition.
        ImGui::EndTable();
    }
}

} // namespace ordwin::studio
