#pragma once

// Helpers shared by the JSON form, the byte form and the type descriptions; private to the
// reflection library's sources.

#include <picojson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/type_info.h"

namespace RIdidive::detail {

// Prints the message (console line) and counts one issue.
void ReportIssue(int& issues, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The type's full name, or "(unknown)" when it has none.
inline const char* NameOrUnknown(const TypeInfo& type) {
    return type._nameWithNamespace != nullptr ? type._nameWithNamespace : "(unknown)";
}

inline std::string_view NameView(const char* name) {
    return name != nullptr ? std::string_view(name) : std::string_view();
}

// The non-finite double written for a JSON string, or false when the string names none.
bool NonFiniteFromJsonString(const std::string& text, double& value);
// The JSON value of a double: a number when finite, else one of the strings above.
picojson::value JsonNumber(double value);
// The double nearest the shortest decimal text of the float, which reads back as the float: a
// float written through it shows as 1.2, not 1.2000000476837158.
double ShortestDoubleOf(float value);

// Raises the document model's own type-mismatch failure for a value that is not a T (its text,
// such as "\"type mismatch! call is<type>() before get<type>()\" && is<object>()", is part of the
// reported messages).
template <typename T> const T& JsonGet(const picojson::value& value) {
    return value.get<T>();
}

// Whether the structure (or any type that a raw copy of it holds) carries values whose raw bytes
// can be invalid: bool, variants. Computed from the type graph only.
bool RawBytesNeedChecks(const TypeInfo& type);
// Makes raw bytes read from a stream valid for the type: bool bytes become 0 or 1; false when a
// variant index is out of range (the bytes must then not become an object).
bool CheckRawBytes(const TypeInfo& type, void* object);
// Appends the offsets (from `offset`) of the bool bytes that a raw copy of the type holds; false
// when its raw bytes need another check (a variant), which only a walk of the description does.
bool CollectRawBoolOffsets(const TypeInfo& type, uint64_t offset, std::vector<uint32_t>& offsets);

// Byte-form helpers.
inline bool WriteU64(StreamWriter& writer, uint64_t value) {
    return writer.Write(&value, sizeof(value));
}
inline bool ReadU64(StreamReader& reader, uint64_t& value) {
    uint64_t read = 0;
    if (!reader.Read(&read, sizeof(read))) {
        return false;
    }
    value = read;
    return true;
}
// Whether count values whose byte forms take at least minBytesEach bytes can still be in the
// stream; when the stream cannot tell what remains, counts pass and storage grows with the bytes
// read. Forms that may take no bytes at all (a structure whose fields are all left out) leave the
// stream nothing to bound them with: their count passes while the values take at most
// kMaxEmptyFormValuesBytes of memory, bytesInMemoryEach each.
inline constexpr uint64_t kMaxEmptyFormValuesBytes = uint64_t(1) << 26;
bool CountFitsStream(const StreamReader& reader, uint64_t count, uint64_t minBytesEach, uint64_t bytesInMemoryEach);
// Reads size bytes into text, which is replaced only when all arrived. The text grows in steps as
// bytes arrive when the stream cannot tell what remains.
bool ReadByteString(StreamReader& reader, uint64_t size, std::string& text);

// The type description's attribute object for a list (null when there is nothing to write);
// describes the attribute classes into document.
picojson::value AttributesToJson(const AttributeList& attributes, picojson::value& document);
// The full name of a referred type, described into document first; null for a null type.
picojson::value DescribeReferredType(const TypeInfo* type, picojson::value& document);

} // namespace RIdidive::detail
