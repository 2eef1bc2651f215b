#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/utils/span.h"

// The per-step collections of named arrays that a scene recording writes for each actor. The
// island solves fill them during a step (each island only its own actors', so no lock guards a
// collection); the recorder writes and empties them at the end of the step.
namespace tarvo {

// The element type of an entry's values: 8, 4 and 4 bytes.
enum class RecordingValueType : int32_t {
    Double = 0,
    Float = 1,
    Int32 = 2,
};

struct RecordingEntry {
    RecordingValueType valueType = RecordingValueType::Float;
    // true: written as an HDF5 attribute; false: as a dataset.
    bool isAttribute = false;
    // The shape; no extent means one element.
    std::vector<uint64_t> dims;
    // The values, packed in native byte order.
    std::vector<uint8_t> data;
};

// In the registry context while the scene records: the island steps then fill their actors'
// collections.
struct TagSceneRecordingEnabled {};

// One actor's collection for the running step, ordered by name (byte-wise), which is the order
// of writing.
struct CRecordingData {
    std::map<std::string, RecordingEntry, std::less<>> entries;
};

// Finds or creates the entry `name` and overwrites it, unchecked, with a one-dimensional
// attribute holding a copy of the values; a second call in one step replaces the first.
void RecordAttribute(std::string_view name, Span<const float> values, CRecordingData& data);
void RecordAttribute(std::string_view name, Span<const int32_t> values, CRecordingData& data);

} // namespace tarvo
