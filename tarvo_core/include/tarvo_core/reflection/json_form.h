#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/type_info.h"

// The JSON form of reflected values: the file format of prefab, scene, settings and JSON model
// files. picojson supplies the document model and the parser (with 64-bit integer values); the
// text is written by WriteJsonText below, whose output is fixed byte for byte because peers hash
// it (type descriptions) and compare files:
// - object members in ascending byte order of their names;
// - a double without fraction below 2^53 in magnitude as an integer ("%.f"), any other as "%.17g",
//   negative zero as "-0.0" so that it keeps its sign; 64-bit integers in decimal; the decimal
//   point is "." whatever the locale;
// - strings: \" \\ \b \f \n \r \t, other bytes below 32 and byte 127 as \u00xx, every other byte
//   (the slash and UTF-8 included) as it stands;
// - compact text without any whitespace; pretty text with one member or element a line, two
//   blanks of indent per level, ": " after names and a newline at the end.
//
// Floating values that are not finite have no JSON number: they are written as the strings "NaN",
// "Infinity" and "-Infinity", which float and double fields read back, so no save ever fails on
// them.
//
// Problems found while reading are printed to standard output as lines beginning
// "[Zedeve Zeziduziri] " and counted in the caller's issue count.

namespace RIdidive {

// The JSON strings that stand for floating values without a JSON number.
inline constexpr std::string_view kJsonNaN = "NaN";
inline constexpr std::string_view kJsonInfinity = "Infinity";
inline constexpr std::string_view kJsonNegativeInfinity = "-Infinity";

// One document of type descriptions for every listed type and the types they refer to. Throws
// "Null input array" for a null array with a count above 0 and "Null input" for a null entry.
TARVO_CORE_API std::string TypeInfoListToJson(const TypeInfo* const* types, size_t count, bool pretty);

namespace detail {

// The text of a JSON value (rules above).
TARVO_CORE_API std::string WriteJsonText(const picojson::value& value, bool pretty);
TARVO_CORE_API void AppendJsonText(const picojson::value& value, bool pretty, std::string& text);

// Arrays and objects nested deeper than this, counted alike, end a parse with an error: every
// JSON reader of the process parses through ParseJsonText, so a hostile text cannot recurse the
// parser (or the readers walking its document) off the stack. The same bound as the byte form's
// structures; the system's own documents stay far below it.
inline constexpr int32_t kMaxJsonNestingDepth = 256;

// Parses one JSON value from the start of text (what follows it is ignored; with endOfValue the
// offset behind the value is given). Returns the parser's error text, empty on success. Never
// throws for any text: numbers beyond the double range and nesting deeper than
// kMaxJsonNestingDepth are parse errors.
TARVO_CORE_API std::string ParseJsonText(std::string_view text, picojson::value& out, size_t* endOfValue = nullptr);

// The JSON text of the object, pretty or compact; "null" for a type marked do-not-serialise.
TARVO_CORE_API std::string SaveToJsonString(const void* object, const TypeInfo& type, bool prettify);

// Parses text and reads it into the object. A parse failure prints "Attempting to parse malformed
// JSON." with the parser's text and adds one to issues (which it does not clear first), leaving
// the object untouched; otherwise TypeInfo::Deserialize clears issues and counts.
TARVO_CORE_API void LoadFromJsonString(void* object, const TypeInfo& type, const std::string& text,
                                       DeserializeFlags flags, int& issues);

// Writes the pretty text to path. The whole text is built before the file is touched; it is
// written to a temporary file beside the target that replaces the target only once written,
// flushed and closed, so a failed save leaves the previous file intact. Returns false on any
// failure (printing "Failed to open JSON file for writing: %s" when reportFailure is true and the
// file could not be written). Missing parent folders are created.
TARVO_CORE_API bool SaveToJsonFile(const void* object, const TypeInfo& type, const char* path,
                                   bool reportFailure = true);

// Sets issues to 0 and reads the file into the object. Returns false, with one issue counted and
// the object untouched, when the file cannot be read or parsed. Otherwise returns true even when
// issues were found, including the case of a root value of the wrong kind (one issue and nothing
// read): callers that need the whole document must treat issues > 0 as failure.
TARVO_CORE_API bool LoadFromJsonFile(void* object, const TypeInfo& type, const char* path, DeserializeFlags flags,
                                     int& issues);

} // namespace detail
} // namespace RIdidive
