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

// Text files larger than this are refused before they are read: no JSON document the engine
// reads comes near it, and a bigger one would only exhaust memory.
inline constexpr uint64_t kMaxJsonFileBytes = uint64_t(1) << 30;

// Parses one JSON value from text. On a syntax error logs the parser's text at Warning and records
// "Failed to parse JSON stream."; out is then null.
inline void ParseJsonText(std::string_view text, picojson::value& out, Error& error) {
    out = picojson::value();
    if (!error.IsOK()) {
        return;
    }
    const std::string parseError = RIdidive::detail::ParseJsonText(text, out);
    if (!parseError.empty()) {
        TARVO_LOG_WARNING("JSON parsing error: %s\n", parseError.c_str());
        out = picojson::value();
        TARVO_SET_ERROR(error, "Failed to parse JSON stream.");
    }
}

// Reads and parses the whole file; "Unable to open file." when it cannot be opened (or is too
// large to be a JSON document).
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
    if (size < 0 || static_cast<uint64_t>(size) > kMaxJsonFileBytes) {
        TARVO_LOG_WARNING("JSON file '%s' is not readable as a JSON document (size %lld bytes).", path.c_str(),
                          static_cast<long long>(size));
        TARVO_SET_ERROR(error, "Unable to open file.");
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
