#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

// Byte streams that report failures through tarvo::Error, for binary images built and read in one
// pass (scene state captures). They are also the reflection library's streams, so values are
// written and read through their byte forms on the same stream.
namespace tarvo {

class StreamWriter : public RIdidive::StreamWriter {
public:
    // The reflection library's interface: true when the bytes were appended.
    bool Write(const void* data, size_t size) override {
        Error error;
        Write(data, size, error);
        return error.IsOK();
    }
    ~StreamWriter() override = default;

    // Appends; does nothing when error already holds a failure.
    virtual void Write(const void* data, size_t size, Error& error) = 0;
    // Overwrites bytes already written (headers filled in after their records).
    virtual void WriteAt(size_t position, const void* data, size_t size, Error& error) = 0;
    // The number of bytes written so far.
    virtual size_t GetPosition() const = 0;
};

// Appends to a caller's byte array, which keeps whatever it held before.
class DynamicArrayStreamWriter final : public StreamWriter {
public:
    explicit DynamicArrayStreamWriter(DynamicArray<uint8_t>& bytes) : _bytes(bytes) {}

    using StreamWriter::Write;
    void Write(const void* data, size_t size, Error& error) override {
        if (!error.IsOK() || size == 0) {
            return;
        }
        const size_t start = _bytes.size();
        const size_t needed = start + size;
        if (needed > _bytes.capacity()) {
            // Geometric growth: a capture of many records appends in many small writes.
            const size_t grown = _bytes.capacity() + _bytes.capacity() / 2;
            _bytes.Reserve(std::max({needed, grown, size_t(8)}));
        }
        _bytes.ResizeUninitialized(needed);
        std::memcpy(_bytes.data() + start, data, size);
    }

    void WriteAt(size_t position, const void* data, size_t size, Error& error) override {
        if (position > _bytes.size() || size > _bytes.size() - position) {
            TARVO_SET_ERROR(error, "Write position out-of-bounds");
        }
        if (!error.IsOK() || size == 0) {
            return;
        }
        std::memcpy(_bytes.data() + position, data, size);
    }

    size_t GetPosition() const override { return _bytes.size(); }

    // Appends size bytes left for the caller to fill (the raw pages of a component storage);
    // null when error holds a failure.
    uint8_t* Extend(size_t size, Error& error) {
        if (!error.IsOK()) {
            return nullptr;
        }
        const size_t start = _bytes.size();
        if (start + size > _bytes.capacity()) {
            const size_t grown = _bytes.capacity() + _bytes.capacity() / 2;
            _bytes.Reserve(std::max({start + size, grown, size_t(8)}));
        }
        _bytes.ResizeUninitialized(start + size);
        return _bytes.data() + start;
    }

private:
    DynamicArray<uint8_t>& _bytes;
};

class StreamReader : public RIdidive::StreamReader {
public:
    // The reflection library's interface: true when the bytes were read.
    bool Read(void* data, size_t size) override {
        Error error;
        Read(data, size, error);
        return error.IsOK();
    }
    ~StreamReader() override = default;

    // Copies the next size bytes and advances; does nothing when error already holds a failure.
    virtual void Read(void* data, size_t size, Error& error) = 0;
    // The current read position.
    virtual size_t GetPosition() const = 0;
};

// Reads a caller's bytes, which must outlive the reader.
class SpanStreamReader final : public StreamReader {
public:
    SpanStreamReader(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    explicit SpanStreamReader(Span<const uint8_t> bytes) : SpanStreamReader(bytes.data(), bytes.size()) {}

    using StreamReader::Read;
    void Read(void* data, size_t size, Error& error) override {
        if (size > _size - _position) {
            TARVO_SET_ERROR(error, "End of stream");
        }
        if (!error.IsOK() || size == 0) {
            return;
        }
        std::memcpy(data, _data + _position, size);
        _position += size;
    }

    // Advances without copying.
    void Skip(size_t size, Error& error) {
        if (size > _size - _position) {
            TARVO_SET_ERROR(error, "End of stream");
        }
        if (!error.IsOK()) {
            return;
        }
        _position += size;
    }

    // The next size bytes in place, then advances; null (with "End of stream") when fewer remain.
    const uint8_t* Take(size_t size, Error& error) {
        const uint8_t* start = _data + _position;
        Skip(size, error);
        return error.IsOK() ? start : nullptr;
    }

    size_t GetPosition() const override { return _position; }
    uint64_t GetNumBytesRemaining() const override { return _size - _position; }
    // Moves the read position back to an earlier place (a second pass over the same bytes).
    void Seek(size_t position) { _position = std::min(position, _size); }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _position = 0;
};

} // namespace tarvo
