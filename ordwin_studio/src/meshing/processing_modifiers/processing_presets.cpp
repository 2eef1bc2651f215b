/*
 * Builds the preset list by walking one folder and turning each matching file into a display name,
 * a path and a description. The folder is settled first, then entries are filtered, and
 * ReadProcessingFileText together with the JSON parser supplies the description. Trouble with the
 * folder or with a file shortens the list or blanks a description instead of reaching the caller
 * as an error.
 */
#include "meshing/processing_modifiers/processing_presets.h"

#include <picojson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "meshing/processing_modifiers/processing_serialization.h"
#include "tarvo_core/reflection/json_form.h"

namespace ordwin::studio {

namespace {

std::filesystem::path PresetsFolder() {
    if (const char* folder = std::getenv("TARVO_STUDIO_PRESETS_DIR"); folder != nullptr) {
        return folder;
    }
    const std::string& executableFolder = GetExecutableDirectory();
    if (executableFolder.empty()) {
        return {};
    }
    return std::filesystem::path(executableFolder) / "processing_presets";
}

std::string ReadDescription(const std::filesystem::path& path) {
    std::string text;
    picojson::value root;
    // ParseJsonText returns its error message, so an empty result means success.
    if (!ReadProcessingFileText(path, text) || !RIdidive::detail::ParseJsonText(text, root).empty() ||
        !root.is<picojson::object>()) {
        return {};
    }
    const picojson::object& members = root.get<picojson::object>();
    const auto description = members.find("description");
    if (description == members.end() || !description->second.is<std::string>()) {
        return {};
    }
    return description->second.get<std::string>();
}

} // namespace

std::vector<ProcessingPreset> ListProcessingPresets() {
    std::vector<ProcessingPreset> presets;
    const std::filesystem::path folder = PresetsFolder();
    std::error_code code;
    if (folder.empty() || !std::filesystem::is_directory(folder, code)) {
        return presets;
    }
    std::filesystem::directory_iterator entries(folder, code);
    // The increment that takes an error code ends the walk when it fails, and the presets gathered
    // so far are still returned.
    for (const std::filesystem::directory_iterator end; !code && entries != end; entries.increment(code)) {
        const std::filesystem::directory_entry& entry = *entries;
        std::error_code status;
        // The entry has an error code of its own, so one unreadable file is skipped without ending
        // the walk.
        if (!entry.is_regular_file(status) || status || entry.path().extension() != ".json") {
            continue;
        }
        std::string name = entry.path().stem().string();
        // "a_b.json" and "a b.json" both become "a b"; the sort below then puts the second one
        // first, because a blank is a smaller byte than "_".
        std::replace(name.begin(), name.end(), '_', ' ');
        presets.push_back({std::move(name), entry.path().string(), ReadDescription(entry.path())});
    }
    // The path decides between names that read alike, so the order does not follow the listing's.
    std::sort(presets.begin(), presets.end(), [](const ProcessingPreset& a, const ProcessingPreset& b) {
        return a.name != b.name ? a.name < b.name : a.path < b.path;
    });
    return presets;
}

} // namespace ordwin::studio
