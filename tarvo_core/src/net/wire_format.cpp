#include "tarvo_core/net/wire_format.h"

#include <algorithm>

#include "tarvo_core/utils/log_once.h"

namespace tarvo::net {

namespace {

constexpr uint8_t kHandshakeMagic[4] = {'T', 'V', 'N', 'T'};

void StoreBigEndian(uint64_t value, uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        bytes[count - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t LoadBigEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Payload storage beyond this is released after its frame, so a connection that once carried a
// large message does not keep the memory while it idles.
constexpr size_t kKeptPayloadCapacity = 1 << 20;

} // namespace

HandshakeBytes MakeHandshake(uint64_t version) {
    HandshakeBytes bytes{};
    std::memcpy(bytes.data(), kHandshakeMagic, sizeof(kHandshakeMagic));
    StoreBigEndian(kProtocolRevision, bytes.data() + 4, 4);
    StoreBigEndian(version, bytes.data() + 8, 8);
    return bytes;
}

bool IsValidHandshake(const uint8_t* bytes, uint64_t version) {
    return std::memcmp(bytes, kHandshakeMagic, sizeof(kHandshakeMagic)) == 0 &&
           LoadBigEndian(bytes + 4, 4) == kProtocolRevision && LoadBigEndian(bytes + 8, 8) == version;
}

std::array<uint8_t, kFrameHeaderBytes> MakeFrameHeader(uint32_t payloadBytes) {
    std::array<uint8_t, kFrameHeaderBytes> header{};
    StoreBigEndian(payloadBytes, header.data(), kFrameHeaderBytes);
    return header;
}

ByteSource::~ByteSource() = default;

bool MemoryByteSource::ReadExactly(void* data, size_t size) {
    if (size > _size - _position) {
        _position = _size;
        return false;
    }
    if (size > 0) {
        std::memcpy(data, _data + _position, size);
        _position += size;
    }
    return true;
}

bool ReadFrame(ByteSource& source, DynamicArray<uint8_t>& payload) {
    // Waiting for a frame takes as long as the peer likes; once its first byte is in, the source
    // may hold the rest to a deadline.
    uint8_t header[kFrameHeaderBytes];
    if (!source.ReadExactly(header, 1)) {
        return false;
    }
    source.FrameBegun();
    if (!source.ReadExactly(header + 1, sizeof(header) - 1)) {
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(LoadBigEndian(header, sizeof(header)));
    if (length > kMaxFrameBytes) {
        TARVO_LOG_ONCE(LogChannel::Error,
                       "tarvo::net: received oversized message length (%u bytes > %u byte cap); dropping connection",
                       length, kMaxFrameBytes);
        return false;
    }
    // Grow with the bytes that actually arrive: the length is the peer's word, not yet its data.
    payload.ResizeUninitialized(0);
    size_t received = 0;
    while (received < length) {
        const size_t chunk = std::min<size_t>(length - received, kFrameReadChunkBytes);
        payload.ResizeUninitialized(received + chunk);
        if (!source.ReadExactly(payload.data() + received, chunk)) {
            return false;
        }
        received += chunk;
    }
    source.FrameEnded();
    return true;
}

void ReceiveFrames(ByteSource& source, const std::function<bool(const uint8_t* data, size_t size)>& onPayload) {
    DynamicArray<uint8_t> payload;
    // An empty payload is still handed over as a valid pointer (with size 0).
    static const uint8_t kNoBytes = 0;
    while (ReadFrame(source, payload)) {
        if (!onPayload(payload.empty() ? &kNoBytes : payload.data(), payload.size())) {
            break;
        }
        if (payload.capacity() > kKeptPayloadCapacity) {
            payload = DynamicArray<uint8_t>();
        }
    }
}

bool ReceiveConnection(ByteSource& source, uint64_t version, const std::function<void()>& onHandshake,
                       const std::function<bool(const uint8_t* data, size_t size)>& onPayload) {
    uint8_t handshake[kHandshakeBytes];
    if (!source.ReadExactly(handshake, sizeof(handshake)) || !IsValidHandshake(handshake, version)) {
        return false;
    }
    onHandshake();
    ReceiveFrames(source, onPayload);
    return true;
}

} // namespace tarvo::net
