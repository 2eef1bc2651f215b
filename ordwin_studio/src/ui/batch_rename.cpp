/*
 * Turns old names into new ones by a set of rename options, draws the ImGui controls and the
 * preview table for them, and finds file names that are still free in a folder. The controls edit
 * the same options struct that the renaming reads, while the preview only draws lists the caller
 * has already computed. No state is kept here between calls.
 */
#include "ui/batch_rename.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "ui/studio_widgets.h"

namespace ordwin::studio {

// The steps run in a fixed order: replace, trim, add prefix and suffix, change case. With find
// "_", replace "-", trims 1 and 2 and prefix "a_", "rock_01" becomes "rock-01", then "ock-", then
// "a_ock-". Trimming thus never cuts the prefix or suffix, but the case change covers them too.
std::string ApplyBatchRename(const std::string& name, const BatchRenameOptions& options) {
    std::string result;
    if (options.find.empty()) {
        result = name;
    } else {
        // Left to right, resuming after each match: replacement text is never searched again.
        size_t position = 0;
        for (size_t match; (match = name.find(options.find, position)) != std::string::npos;
             position = match + options.find.size()) {
            result.append(name, position, match - position);
            result += options.replace;
        }
        result.append(name, position, std::string::npos);
    }

    const size_t front = static_cast<size_t>(std::max(options.trimFront, 0));
    const size_t back = static_cast<size_t>(std::max(options.trimBack, 0));
    // The test comes first because the unsigned subtraction would wrap if the trims exceeded the
    // length. Trims count bytes.
    result = front + back >= result.size() ? std::string() : result.substr(front, result.size() - front - back);

    result = options.prefix + result + options.suffix;

    if (options.caseChange == 1 || options.caseChange == 2) {
        for (char& c : result) {
            // std::toupper and std::tolower are undefined for negative values other than EOF,
            // which a plain char above 127 can be.
            const int byte = static_cast<unsigned char>(c);
            c = static_cast<char>(options.caseChange == 1 ? std::toupper(byte) : std::tolower(byte));
        }
    }
    return result;
}

bool ShowBatchRenameOptions(BatchRenameOptions& options, int maxTrim) {
    bool changed = false;
    changed |= InputText("Find", &options.find);
    changed |= InputText("Replace", &options.replace);
    int trim[2] = {options.trimFront, options.trimBack};
    if (ImGui::SliderInt2("Trim Front/Back", trim, 0, std::max(maxTrim, 0), "%d")) {
        // Typed values can leave the slider's range; negative ones are stored as 0.
        options.trimFront = std::max(trim[0], 0);
        options.trimBack = std::max(trim[1], 0);
        changed = true;
    }
    changed |= InputText("Prefix", &options.prefix);
    changed |= InputText("Suffix", &options.suffix);
    const char* cases[] = {"None", "Uppercase", "Lowercase"};
    // The index of the chosen entry is stored, so the order must match the 1 and 2 that
    // ApplyBatchRename tests.
    changed |= ImGui::Combo("Case Change", &options.caseChange, cases, IM_ARRAYSIZE(cases));
    return changed;
}

void ShowBatchRenamePreview(const std::vector<std::string>& oldNames, const std::vector<std::string>& newNames,
                            const std::vector<bool>& flagged, float height) {
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders | ImGuiTableFlags_SizingStretchSame |
                                  ImGuiTableFlags_ScrollY;
    // EndTable may only be called when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("##BatchRenamePreview", 2, flags, ImVec2(0.0f, height))) {
        return;
    }
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("Old Name");
    ImGui::TableSetupColumn("New Name");
    ImGui::TableHeadersRow();
    const size_t rows = std::min(oldNames.size(), newNames.size());
    for (size_t i = 0; i < rows; ++i) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(oldNames[i].c_str());
        ImGui::TableNextColumn();
        // A flag list shorter than the names leaves the remaining rows unflagged.
        if (i < flagged.size() && flagged[i]) {
            ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(230, 100, 100, 255));
            ImGui::TextUnformatted(newNames[i].empty() ? "<empty>" : newNames[i].c_str());
            ImGui::PopStyleColor();
        } else {
            ImGui::TextUnformatted(newNames[i].c_str());
        }
    }
    ImGui::EndTable();
}

namespace {

bool IsFileNameTaken(const tarvo::Path& candidate, const tarvo::Path& folder,
                     const std::function<bool(const tarvo::Path&)>& isTaken) {
    std::error_code error;
    if (std::filesystem::exists(candidate.AsFilesystemPath(), error)) {
        return true;
    }
    // On a case-sensitive file system "Robot" and "robot" can both exist; the studio treats them
    // as one name, so every entry of the folder is compared in lower case. An unreadable folder
    // ends the scan.
    std::filesystem::directory_iterator entries(folder.AsFilesystemPath(), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (tarvo::Path(entries->path()) == candidate) {
            return true;
        }
    }
    // Calling an empty std::function throws, so the callback is optional only through this test.
    return isTaken && isTaken(candidate);
}

} // namespace

// Returns the name without the extension, which is appended as given and so needs its own dot.
// Nothing is created on disk, so the name is not reserved.
std::string MakeUniqueFileName(const std::string& stem, const tarvo::Path& folder, const std::string& extension,
                               const std::function<bool(const tarvo::Path&)>& isTaken) {
    std::string candidate = stem;
    for (int n = 2; IsFileNameTaken(folder / (candidate + extension), folder, isTaken); ++n) {
        // Built from the stem each time: "Rock", "Rock_2", "Rock_3", not "Rock_2_3".
        candidate = stem + "_" + std::to_string(n);
    }
    return candidate;
}

} // namespace ordwin::studio
