#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// The record headers of a state capture image, as the capture format lays them out: a 24-byte
// image header (the context and entity record counts at offsets 4 and 6), then per record a
// 24-byte header (type id, entity-list hash, data size, entity count) followed by its data.

namespace tarvo::testing {

template <typename T> T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

struct RecordAt {
    size_t offset;
    uint64_t typeId;
    uint64_t hash;
    uint32_t dataSize;
    uint32_t entityCount;
};

// The records of a well-formed image, walked by their headers.
inline std::vector<RecordAt> Records(const std::vector<uint8_t>& image) {
    std::vector<RecordAt> records;
    const uint32_t count = uint32_t(ReadAt<uint16_t>(image, 4)) + ReadAt<uint16_t>(image, 6);
    size_t offset = 24;
    for (uint32_t i = 0; i < count; ++i) {
        records.push_back({offset, ReadAt<uint64_t>(image, offset), ReadAt<uint64_t>(image, offset + 8),
                           ReadAt<uint32_t>(image, offset + 16), ReadAt<uint32_t>(image, offset + 20)});
        offset += 24 + records.back().dataSize;
    }
    return records;
}

} // namespace tarvo::testing
