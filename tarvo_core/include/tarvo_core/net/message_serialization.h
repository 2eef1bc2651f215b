#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tarvo_core/export.h"
#include "tarvo_core/net/message.h"
#include "tarvo_core/reflection/type_id.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

// Payloads: one message as bytes. A payload is the u64 type id of the message's class,
// little-endian, directly followed by the message in the reflection byte form written through its
// class's description; it has no length of its own (the transport's frame gives it), so it is at
// least 8 bytes long.
//
// All functions here keep no state and may run on any thread at once.

namespace tarvo::net {

// Maps a type id to the description of a known message class, or to null.
using MessageTypeLookup = std::function<const RIdidive::TypeInfo*(RIdidive::TypeId)>;

// Writes the payload of message into out, replacing what out held (its buffer is kept). False
// only when the byte form of a field could not be written.
TARVO_CORE_API bool SerializeMessage(const Message& message, DynamicArray<uint8_t>& out);

// A new message built from a payload, or null with the reason in error:
// "Null message buffer", "Insufficient message size" (below 8 bytes), "Unknown message type"
// (lookup gives null, or a description that is not of a message class; the body is not read),
// "Malformed message payload" (the body does not read) and "Trailing bytes in message payload".
// lookup must not be empty. The caller owns the message and releases it with DeleteMessage; the
// payload is not referred to afterwards.
TARVO_CORE_API Message* DeserializeMessage(const void* data, size_t size, const MessageTypeLookup& lookup,
                                           Error& error);

// Destroys a message made by DeserializeMessage through its own description; null is ignored.
TARVO_CORE_API void DeleteMessage(Message* message);

// The protocol version of a set of message classes: CityHash64 of the compact JSON description of
// the classes sorted by full name (byte order). Two ends that list the same classes with the same
// reflected descriptions get the same value, whatever the order of the list.
TARVO_CORE_API uint64_t CalcProtocolVersion(Span<const RIdidive::TypeInfo* const> types);

} // namespace tarvo::net
