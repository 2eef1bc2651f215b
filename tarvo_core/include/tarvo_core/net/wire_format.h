#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"

// The debug-net protocol over TCP. Right after connecting, the client sends a 16-byte handshake:
// the ASCII bytes "TVNT", the protocol revision 1 as a big-endian u32 and the protocol version
// (message_serialization.h) as a big-endian u64; the server never answers it and closes a
// connection whose handshake does not match. Then both directions carry frames: a big-endian u32
// payload length of at most kMaxFrameBytes, then the payload. There is no keep-alive and no close
// message: a connection ends when either side closes it.
//
// The reading side is written once over a byte source, so the server's receive threads, the
// client and the fuzz harness (which feeds it from memory) read the same way.

namespace tarvo::net {

// The largest payload of one frame, in both directions; exactly this size is allowed.
inline constexpr uint32_t kMaxFrameBytes = 67108864;
inline constexpr size_t kHandshakeBytes = 16;
inline constexpr uint32_t kProtocolRevision = 1;
inline constexpr size_t kFrameHeaderBytes = 4;
// A frame's payload storage grows by at most this much before the bytes for it have arrived, so a
// header announcing a large payload costs nothing until the payload comes.
inline constexpr size_t kFrameReadChunkBytes = 65536;

using HandshakeBytes = std::array<uint8_t, kHandshakeBytes>;

// The handshake a client sends for a protocol version.
TARVO_CORE_API HandshakeBytes MakeHandshake(uint64_t version);
// Whether a received handshake has the magic, the revision and this version.
TARVO_CORE_API bool IsValidHandshake(const uint8_t* bytes, uint64_t version);
// The 4-byte header of a frame of the given payload length.
TARVO_CORE_API std::array<uint8_t, kFrameHeaderBytes> MakeFrameHeader(uint32_t payloadBytes);

// Where a connection's bytes come from.
class TARVO_CORE_API ByteSource {
public:
    virtual ~ByteSource();
    // Fills exactly size bytes; false when the source ends, fails or times out first.
    virtual bool ReadExactly(void* data, size_t size) = 0;
    // Told by ReadFrame when a frame's first byte has arrived and when its last one has, so that
    // a source may bound the time a frame takes.
    virtual void FrameBegun() {}
    virtual void FrameEnded() {}
};

// Bytes held in memory, read front to back.
class TARVO_CORE_API MemoryByteSource final : public ByteSource {
public:
    MemoryByteSource(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool ReadExactly(void* data, size_t size) override;

private:
    const uint8_t* _data;
    size_t _size;
    size_t _position = 0;
};

// Reads one frame's payload into payload (replacing its content). False when the source fails or
// the header announces more than kMaxFrameBytes, which is logged at Error once per process:
// "tarvo::net: received oversized message length (%u bytes > %u byte cap); dropping connection".
TARVO_CORE_API bool ReadFrame(ByteSource& source, DynamicArray<uint8_t>& payload);

// Reads frames and hands each payload to onPayload in arrival order (the bytes are valid during
// the call only; an empty payload comes as a valid pointer with size 0) until the source fails, a
// frame is refused or onPayload returns false.
TARVO_CORE_API void ReceiveFrames(ByteSource& source, const std::function<bool(const uint8_t* data, size_t size)>& onPayload);

// The receiving side of one connection: reads the handshake and, when it matches version, calls
// onHandshake and then onPayload for each frame in arrival order (the bytes are valid during the
// call only) until the source fails, a frame is refused or onPayload returns false. Returns
// whether the handshake matched.
TARVO_CORE_API bool ReceiveConnection(ByteSource& source, uint64_t version, const std::function<void()>& onHandshake,
                                      const std::function<bool(const uint8_t* data, size_t size)>& onPayload);

} // namespace tarvo::net
