#pragma once

#include <picojson.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"

// Parsing JSON text and files into a picojson value with failures recorded in a tarvo::Error.
namespace tarvo::json_utils {

// Larger texts are refused before parsing: the parsed document takes many times the text's size
// (a value per number), so a huge input would exhaust memory instead of failing. The engine's
// JSON documents stay far below it; big models belong in HDF5.
inline constexpr uint64_t kMaxJsonTextBytes = uint64_t(256) << 20;

// Parses one JSON value from text. On a syntax error (or a text above the limit) logs the reason at
// Warning and records "Failed to parse JSON stream."; out is then null.
inline void ParseJsonText(std::string_view text, picojson::value& out, Error& error) {
    out = picojson::value();
    if (!error.IsOK()) {
        return;
    }
    std::string parseError;
    if (text.size() > kMaxJsonTextBytes) {
        parseError = "text of " + std::to_string(text.size()) + " bytes is larger than the JSON limit";
    } else {
        parseError = RIdidive::detail::ParseJsonText(text, out);
    }
    if (!parseError.empty()) {
        TARVO_LOG_WARNING("JSON parsing error: %s\n", parseError.c_str());
        out = picojson::value();
        TARVO_SET_ERROR(error, "Failed to parse JSON stream.");
    }
}

// Reads and parses the whole file; "Unable to open file." when it cannot be opened or read.
inline void ParseJsonFile(const std::string& path, picojson::value& out, Error& error) {
    out = picojson::value();
    if (!error.IsOK()) {
        return;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        TARVO_SET_ERROR(error, "Unable to open file.");
        return;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        TARVO_LOG_WARNING("Cannot read JSON file '%s'.", path.c_str());
        TARVO_SET_ERROR(error, "Unable to open file.");
        return;
    }
    if (static_cast<uint64_t>(size) > kMaxJsonTextBytes) {
        // Refused by its size, without reading it.
        TARVO_LOG_WARNING("JSON parsing error: file of %lld bytes is larger than the JSON limit\n",
                          static_cast<long long>(size));
        TARVO_SET_ERROR(error, "Failed to parse JSON stream.");
        return;
    }
    std::string text(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!in) {
        TARVO_LOG_WARNING("Failed to read JSON file '%s'.", path.c_str());
        TARVO_SET_ERROR(error, "Unable to open file.");
        return;
    }
    ParseJsonText(text, out, error);
}

} // namespace tarvo::json_utils
