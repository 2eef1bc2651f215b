/*
 * Converts messages to bytes and back, and computes a hash over a set of message types. A message
 * is written as its type id followed by its reflected fields; reading takes the id first, asks the
 * caller's lookup for the matching description and lets that create and fill the object. The
 * caller owns a message it gets from DeserializeMessage and releases it with DeleteMessage, which
 * uses the same kind of description that created it.
 */
#include "tarvo_core/net/message_serialization.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/stream.h"

TARVO_NET_DEFINE_MESSAGE(tarvo::net::RequestMessage)
TARVO_NET_DEFINE_MESSAGE(tarvo::net::ReplyMessage)

SR_BeginStruct(tarvo::net::Message)
SR_EndStruct()

SR_BeginStruct(tarvo::net::RequestMessage)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(requestId)
SR_EndStruct()

SR_BeginStruct(tarvo::net::ReplyMessage)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(requestId)
SR_EndStruct()

namespace tarvo::net {

namespace {

constexpr size_t kTypeIdBytes = sizeof(RIdidive::TypeId);

RIdidive::TypeId MessageTypeId() {
    static const RIdidive::TypeId typeId = RIdidiveTypeTraits<Message>::GetTypeInfo()._typeId;
    return typeId;
}

// Whether type describes Message or a class derived from it. Reflected bases lie at offset 0, so
// an object of such a class starts with its Message part.
bool IsMessageClass(const RIdidive::TypeInfo& type) {
    // Only a struct's description may be cast to StructTypeInfo, so this test has to come first.
    if (type._coreType != RIdidive::CT_struct) {
        return false;
    }
    return static_cast<const RIdidive::StructTypeInfo&>(type).IsSameOrDerivedFrom(MessageTypeId());
}

} // namespace

Message::~Message() = default;

const RIdidive::TypeInfo* Message::GetTypeInfo() const {
    return &RIdidiveTypeTraits<Message>::GetTypeInfo();
}

RIdidive::TypeId Message::GetTypeId() const {
    return MessageTypeId();
}

// Replaces what out held. After a false return, out may contain the id and part of the body and
// should not be sent.
bool SerializeMessage(const Message& message, DynamicArray<uint8_t>& out) {
    const RIdidive::TypeInfo* info = message.GetTypeInfo();
    out.Resize(kTypeIdBytes);
    const RIdidive::TypeId typeId = info->_typeId;
    for (size_t i = 0; i < kTypeIdBytes; ++i) {
        // The lowest byte goes first whatever the machine's byte order: an id of 0x1234 begins
        // with 0x34, 0x12.
        out[i] = static_cast<uint8_t>(typeId >> (8 * i));
    }
    DynamicArrayStreamWriter writer(out);
    // The description is that of the most derived class: hand it the whole object.
    return RIdidive::detail::ToBytes(dynamic_cast<const void*>(&message), *info, writer);
}

Message* DeserializeMessage(const void* data, size_t size, const MessageTypeLookup& lookup, Error& error) {
    if (data == nullptr) {
        TARVO_SET_ERROR(error, "Null message buffer");
    }
    if (size < kTypeIdBytes) {
        TARVO_SET_ERROR(error, "Insufficient message size");
    }
    // Also returns here when error was already set before the call, so the caller must pass in a
    // clear one.
    if (!error.IsOK()) {
        return nullptr;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    RIdidive::TypeId typeId = 0;
    for (size_t i = 0; i < kTypeIdBytes; ++i) {
        // The byte is widened before the shift; as an int it could not be shifted into the upper
        // bytes of a wide id.
        typeId |= static_cast<RIdidive::TypeId>(bytes[i]) << (8 * i);
    }
    const RIdidive::TypeInfo* info = lookup(typeId);
    // A type found by the lookup must still derive from Message, because the new object is
    // returned as a Message pointer.
    if (info == nullptr || !IsMessageClass(*info)) {
        TARVO_SET_ERROR(error, "Unknown message type");
        return nullptr;
    }
    void* object = info->New();
    if (object == nullptr) {
        TARVO_SET_ERROR(error, "Unknown message type");
        return nullptr;
    }
    const size_t bodySize = size - kTypeIdBytes;
    SpanStreamReader reader(bytes + kTypeIdBytes, bodySize);
    if (!RIdidive::detail::FromBytes(reader, object, *info)) {
        // The body has to be used up exactly: 12 bytes of which the fields take 10 are refused,
        // just like a body that is too short.
        TARVO_SET_ERROR(error, "Malformed message payload");
    } else if (reader.GetPosition() != bodySize) {
        TARVO_SET_ERROR(error, "Trailing bytes in message payload");
    }
    if (!error.IsOK()) {
        // The object may be partly filled by now; it is released through the description that
        // created it.
        info->Delete(object);
        return nullptr;
    }
    return static_cast<Message*>(object);
}

void DeleteMessage(Message* message) {
    if (message == nullptr) {
        return;
    }
    // The cast to void* yields the start of the most derived object, which is what that class's
    // description expects to delete.
    message->GetTypeInfo()->Delete(dynamic_cast<void*>(message));
}

// Sorting by name makes the result independent of the order of types: {B, A} and {A, B} give the
// same hash, while a change in their description gives another.
uint64_t CalcProtocolVersion(Span<const RIdidive::TypeInfo* const> types) {
    std::vector<const RIdidive::TypeInfo*> sorted(types.begin(), types.end());
    // string_view compares through memcmp: bytes as unsigned characters, a prefix first.
    std::sort(sorted.begin(), sorted.end(), [](const RIdidive::TypeInfo* a, const RIdidive::TypeInfo* b) {
        return std::string_view(a->_nameWithNamespace) < std::string_view(b->_nameWithNamespace);
    });
    const std::string description = RIdidive::TypeInfoListToJson(sorted.data(), sorted.size(), false);
    return RIdidive::CalcHash64(description.data(), description.size());
}

} // namespace tarvo::net
