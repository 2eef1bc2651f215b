/*
 * Copies named arrays into an actor's per-step collection as one-dimensional attributes; both
 * typed overloads go through one template, which rewrites the whole entry.
 */
#include "tarvo_scene_recorder.h"

#include <cstring>

namespace tarvo {
namespace {

template <typename T>
void RecordAttributeOf(std::string_view name, Span<const T> values, RecordingValueType type, CRecordingData& data) {
    // The map's transparent comparator allows a lookup by view; a std::string is built only for a
    // new name.
    auto found = data.entries.find(name);
    if (found == data.entries.end()) {
        found = data.entries.emplace(std::string(name), RecordingEntry{}).first;
    }
    RecordingEntry& entry = found->second;
    entry.valueType = type;
    entry.isAttribute = true;
    entry.dims.assign(1, uint64_t(values.size()));
    entry.data.resize(values.size() * sizeof(T));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) {
        std::memcpy(entry.data.data(), values.data(), entry.data.size());
    }
}

} // namespace

void RecordAttribute(std::string_view name, Span<const float> values, CRecordingData& data) {
    RecordAttributeOf(name, values, RecordingValueType::Float, data);
}

void RecordAttribute(std::string_view name, Span<const int32_t> values, CRecordingData& data) {
    RecordAttributeOf(name, values, RecordingValueType::Int32, data);
}

} // namespace tarvo
