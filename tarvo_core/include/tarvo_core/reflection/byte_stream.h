#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/span.h"

// The byte form of reflected values: a compact encoding written and read by walking the type
// information, with no names and no type tags beyond an optional's engaged byte and a variant's
// index byte. Numbers are little-endian at full width, counts and lengths are u64, nothing is
// padded except the raw copy of a memcopy-safe structure. Writer and reader must share their type
// descriptions; the containers that embed the form carry versions and checksums.
//
// Bytes usually come from outside the process (debug protocol, captured state), so reading checks
// every count and length against what the stream still holds before allocating for it, refuses
// nesting deeper than kMaxByteFormNestingDepth structures, and reports every problem of the bytes
// as a false result.

namespace RIdidive {

template <typename T> using Span = tarvo::Span<T>;

// Structures nested deeper than this in one byte payload are refused (only recursive types, a
// structure holding a vector of itself, can nest at all).
inline constexpr int32_t kMaxByteFormNestingDepth = 256;

class TARVO_CORE_API StreamWriter {
public:
    // Appends size bytes and returns true, or writes nothing and returns false.
    virtual bool Write(const void* data, size_t size) = 0;
    virtual ~StreamWriter();
};

class TARVO_CORE_API StreamReader {
public:
    // Takes the next size bytes and returns true, or takes nothing and returns false.
    virtual bool Read(void* data, size_t size) = 0;
    virtual ~StreamReader();
    // How many bytes the stream still holds, or kUnknownSize. Readers that know it let counts from
    // the stream be refused before anything is allocated for them; for the others, storage grows
    // only as the bytes actually arrive.
    virtual uint64_t GetNumBytesRemaining() const { return kUnknownSize; }

    static constexpr uint64_t kUnknownSize = UINT64_MAX;
};

// Appends to a growing byte vector; never fails.
class TARVO_CORE_API VecStreamWriter final : public StreamWriter {
public:
    VecStreamWriter() { _bytes.reserve(128); }
    explicit VecStreamWriter(size_t reserveBytes) { _bytes.reserve(reserveBytes); }

    bool Write(const void* data, size_t size) override;

    Span<const unsigned char> GetBytes() const { return {_bytes.data(), _bytes.size()}; }
    size_t GetNumBytesWritten() const { return _bytes.size(); }

private:
    std::vector<unsigned char> _bytes;
};

// Writes into a caller's buffer; a write that does not fit fails and writes nothing.
class TARVO_CORE_API SpanStreamWriter final : public StreamWriter {
public:
    explicit SpanStreamWriter(Span<unsigned char> bytes) : _bytes(bytes) {}

    bool Write(const void* data, size_t size) override;

    Span<unsigned char> GetBytes() const { return {_bytes.data(), _numBytesWritten}; }
    size_t GetNumBytesWritten() const { return _numBytesWritten; }

private:
    Span<unsigned char> _bytes;
    size_t _numBytesWritten = 0;
};

// Reads from a caller's buffer; a read beyond its end fails, reading and changing nothing.
class TARVO_CORE_API SpanStreamReader final : public StreamReader {
public:
    explicit SpanStreamReader(Span<const unsigned char> bytes) : _bytes(bytes) {}

    bool Read(void* data, size_t size) override;
    uint64_t GetNumBytesRemaining() const override { return _bytes.size() - _numBytesRead; }

    bool HasUnreadBytes() const { return _numBytesRead < _bytes.size(); }
    size_t GetNumBytesRead() const { return _numBytesRead; }

private:
    Span<const unsigned char> _bytes;
    size_t _numBytesRead = 0;
};

namespace detail {

// As TypeInfo::SerializeToBytes and DeserializeFromBytes, but nothing is thrown: a failure raised
// inside (a description that does not fit its object, an allocation failure) is logged on the
// console and gives false, so one malformed payload cannot end the process.
TARVO_CORE_API bool ToBytes(const void* object, const TypeInfo& type, StreamWriter& writer) noexcept;
TARVO_CORE_API bool FromBytes(StreamReader& reader, void* object, const TypeInfo& type) noexcept;

// The fewest bytes that the byte form of a value of the type can take.
TARVO_CORE_API uint64_t MinByteFormSize(const TypeInfo& type);

} // namespace detail

namespace serde::bytes {

// Reads the byte form of a std::string (u64 length, then the characters). The string is replaced
// only when every byte was read.
TARVO_CORE_API bool Deserialize(StreamReader& reader, std::string& text);

} // namespace serde::bytes

} // namespace RIdidive
