/*
 * Drives received bytes through the handshake, frame and message decoding path from memory, and
 * tests that each decoded message survives being encoded again. The set of known message types is
 * built once and serves both the decoder's type lookup and the protocol version the handshake is
 * checked against. Each payload is decoded, matched to its type, put through the round trip and
 * then counted in the outcome.
 */
#include "net_fuzz_targets.h"

#include <cstring>
#include <memory>

#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/net/wire_format.h"

TARVO_NET_DEFINE_MESSAGE(tarvo_fuzz::net::Note)
TARVO_NET_DEFINE_MESSAGE(tarvo_fuzz::net::PingRequest)
TARVO_NET_DEFINE_MESSAGE(tarvo_fuzz::net::PingReply)
TARVO_NET_DEFINE_MESSAGE(tarvo_fuzz::net::Report)

SR_BeginStruct(tarvo_fuzz::net::Note)
    SR_BaseClass(tarvo::net::Message)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::net::PingRequest)
    SR_BaseClass(tarvo::net::RequestMessage)
    SR_Field(sendTimeNs)
    SR_Field(text)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::net::PingReply)
    SR_BaseClass(tarvo::net::ReplyMessage)
    SR_Field(sendTimeNs)
    SR_Field(text)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::net::Sample)
    SR_Field(x)
    SR_Field(y)
    SR_Field(valid)
    SR_Field(name)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::net::Report)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(title)
    SR_Field(samples)
    SR_Field(highlight)
    SR_Field(ids)
    SR_Field(comment)
    SR_Field(origin)
    SR_Field(grid)
SR_EndStruct()

namespace tarvo_fuzz::net {

namespace {

using tarvo::net::Message;

// For callers that need just success or failure: the reason is dropped and a null pointer marks a
// refused payload.
MessagePtr Decode(const uint8_t* data, size_t size) {
    tarvo::Error error;
    return DecodeTestMessage(data, size, error);
}

int TypeIndex(const Message& message) {
    const RIdidive::TypeId typeId = message.GetTypeId();
    // The order fixes the meaning of the slots in ReceiveOutcome::decoded, so a PingReply gives 2.
    // A new message type needs an entry here, a larger bound in the loop, another slot in decoded
    // and a line in RegisterTestMessages.
    const RIdidive::TypeId ids[4] = {
        RIdidiveTypeTraits<Note>::GetTypeInfo()._typeId, RIdidiveTypeTraits<PingRequest>::GetTypeInfo()._typeId,
        RIdidiveTypeTraits<PingReply>::GetTypeInfo()._typeId, RIdidiveTypeTraits<Report>::GetTypeInfo()._typeId};
    for (int i = 0; i < 4; ++i) {
        if (ids[i] == typeId) {
            return i;
        }
    }
    // Reached by a type that decodes but is absent from the list above; ReceiveFromMemory treats
    // it as a failed check.
    return -1;
}

// What a decoded message encodes to decodes again, and encodes to the very same bytes.
bool RoundTrips(const Message& message) {
    tarvo::DynamicArray<uint8_t> first;
    if (!tarvo::net::SerializeMessage(message, first)) {
        return false;
    }
    // Starts from the message's own encoding, so the received payload need not be byte for byte
    // what the serializer would write.
    const MessagePtr again = Decode(first.data(), first.size());
    if (!again) {
        return false;
    }
    tarvo::DynamicArray<uint8_t> second;
    if (!tarvo::net::SerializeMessage(*again, second)) {
        return false;
    }
    // Equal sizes are required before memcmp, which reads first.size() bytes from both buffers.
    return first.size() == second.size() && std::memcmp(first.data(), second.data(), first.size()) == 0;
}

} // namespace

const tarvo::net::MessageDispatcher<>& TestMessageTypes() {
    // A function-local static is initialised once, on first use, even when several threads call at
    // the same time. The handlers are null because this dispatcher is used for looking up and
    // listing types.
    static const tarvo::net::MessageDispatcher<> dispatcher = [] {
        tarvo::net::MessageDispatcher<> types;
        RegisterTestMessages(types);
        return types;
    }();
    return dispatcher;
}

MessagePtr DecodeTestMessage(const uint8_t* data, size_t size, tarvo::Error& error) {
    // The lookup limits decoding to the registered types. The returned pointer owns the message
    // and releases it through DeleteMessage instead of plain delete.
    return MessagePtr(tarvo::net::DeserializeMessage(
        data, size, [](RIdidive::TypeId typeId) { return TestMessageTypes().FindType(typeId); }, error));
}

uint64_t TestProtocolVersion() {
    static const uint64_t version = [] {
        // Derived from the registered types, so it follows RegisterTestMessages with no number to
        // maintain by hand. Input has to match this value to get through the handshake.
        const tarvo::DynamicArray<const RIdidive::TypeInfo*> types = TestMessageTypes().GetTypes();
        return tarvo::net::CalcProtocolVersion(types);
    }();
    return version;
}

ReceiveOutcome ReceiveFromMemory(const uint8_t* data, size_t size) {
    ReceiveOutcome outcome;
    tarvo::net::MemoryByteSource source(data, size);
    // The payload callback captures outcome by reference and fills in the counts, while the return
    // value records the handshake result.
    outcome.handshakeMatched = tarvo::net::ReceiveConnection(
        source, TestProtocolVersion(), [] {},
        [&](const uint8_t* payload, size_t payloadSize) {
            const MessagePtr message = Decode(payload, payloadSize);
            if (!message) {
                // A refused payload is an expected result for arbitrary input and leaves
                // roundTripsHeld true.
                ++outcome.refused;
                // As a server does: a payload it cannot read ends the connection.
                return false;
            }
            const int index = TypeIndex(*message);
            // The index is tested first, so an unlisted type skips the round trip and a negative
            // value cannot reach the array below.
            if (index < 0 || !RoundTrips(*message)) {
                outcome.roundTripsHeld = false;
                return false;
            }
            // Counted after the round trip has held: two valid Note payloads leave decoded[0] at
            // 2. Returning true lets the next frame be read.
            ++outcome.decoded[index];
            return true;
        });
    return outcome;
}

} // namespace tarvo_fuzz::net
