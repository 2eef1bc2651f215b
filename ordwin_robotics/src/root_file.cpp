// The workspace root file: the marker ".ordwin_root", empty or listing further workspace folders.

#include <picojson.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "bot_errors.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/json_form.h"

namespace ordwin::robotics {

namespace {

// A root file names a handful of folders: anything this large is not one, and is not read whole.
constexpr uintmax_t kMaxRootFileBytes = uintmax_t(1) << 20;

// Empty text counts as blank too.
bool IsBlank(std::string_view text) {
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Gives each listed name its normalised folder. A blank marker yields no folders and no error; a
// failure yields no folders with the error set.
RootFile ParseRootFile(const std::filesystem::path& marker, tarvo::Error& error) {
    RootFile result;
    // An error set by an earlier step is kept, and the file is not touched.
    if (!error.IsOK()) {
        return result;
    }
    const std::string where = marker.string();
    std::error_code code;
    const uintmax_t size = std::filesystem::file_size(marker, code);
    if (code) {
        SetBotError(error, "Cannot read the workspace root file: ", where);
        return result;
    }
    if (size > kMaxRootFileBytes) {
        SetBotError(error, "The workspace root file is larger than 1 MiB: ", where);
        return result;
    }
    std::ifstream in(marker, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that failed to open is neither good nor at its end, so an unreadable marker is
    // refused here instead of passing as a blank one.
    if (!in.good() && !in.eof()) {
        SetBotError(error, "Cannot read the workspace root file: ", where);
        return result;
    }
    // Every marker the studio writes is empty: it marks the root and lists nothing more.
    if (IsBlank(text)) {
        return result;
    }
    picojson::value value;
    size_t end = 0;
    // Only white space may follow the JSON value: "{} {}" is refused even though its first value
    // parses.
    if (!RIdidive::detail::ParseJsonText(text, value, &end).empty() || !IsBlank(text.substr(end))) {
        SetBotError(error, "The workspace root file is not JSON: ", where);
        return result;
    }
    // Clearing matters when a later entry is bad: the folders already collected are dropped, so a
    // partial list is not returned.
    const auto formError = [&] {
        SetBotError(error, "The workspace root file must be one JSON object {\"folders\": {name: path}}: ", where);
        result.folders.clear();
    };
    if (!value.is<picojson::object>()) {
        formError();
        return result;
    }
    const picojson::object& object = value.get<picojson::object>();
    const auto folders = object.find("folders");
    // Any key beside "folders" refuses the file, while {"folders": {}} is accepted and lists
    // nothing.
    if (object.size() != 1 || folders == object.end() || !folders->second.is<picojson::object>()) {
        formError();
        return result;
    }
    const std::filesystem::path base = marker.parent_path();
    for (const auto& [name, path] : folders->second.get<picojson::object>()) {
        if (!path.is<std::string>() || path.get<std::string>().empty()) {
            formError();
            return result;
        }
        const std::filesystem::path folder(path.get<std::string>());
        // Relative entries start at the marker's own folder, not the current directory: in
        // "/w/.ordwin_root", "../shared/" becomes "/shared". Whether the folder exists is not
        // checked here.
        result.folders[name] = NormalizeBotPath(folder.is_absolute() ? folder : base / folder);
    }
    return result;
}

} // namespace ordwin::robotics
