#pragma once

// The target of the libFuzzer harness over the debug-net receive path, and the message types it
// understands: fed from memory, the bytes go through the same handshake check and frame reader as
// a server's receive thread, and each payload through the message decoder. The same function runs
// over the checked-in corpus as an ordinary test. The tests of the message server use these types
// too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_core/net/message.h"
#include "tarvo_core/net/message_server.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo_fuzz::net {

// A message without fields: its payload is its type id alone.
struct Note : tarvo::net::Message {
    TARVO_NET_MESSAGE_OVERRIDES()
};

struct PingRequest : tarvo::net::RequestMessage {
    TARVO_NET_MESSAGE_OVERRIDES()
    int64_t sendTimeNs = 0;
    std::string text;
};

struct PingReply : tarvo::net::ReplyMessage {
    TARVO_NET_MESSAGE_OVERRIDES()
    int64_t sendTimeNs = 0;
    std::string text;
};

// A record nested in messages (not a message itself).
struct Sample {
    float x = 0.0f;
    float y = 0.0f;
    bool valid = false;
    std::string name;
};

// Strings, arrays, optionals and nested records.
struct Report : tarvo::net::Message {
    TARVO_NET_MESSAGE_OVERRIDES()
    std::string title;
    std::vector<Sample> samples;
    std::optional<Sample> highlight;
    tarvo::DynamicArray<uint32_t> ids;
    std::optional<std::string> comment;
    Sample origin;
    std::vector<std::vector<int16_t>> grid;
};

// Registers every test message type (without handlers) in a dispatcher.
template <typename... Args> void RegisterTestMessages(tarvo::net::MessageDispatcher<Args...>& dispatcher) {
    dispatcher.template Register<Note>(nullptr);
    dispatcher.template Register<PingRequest>(nullptr);
    dispatcher.template Register<PingReply>(nullptr);
    dispatcher.template Register<Report>(nullptr);
}

// Registers every test message type (without handlers) on a message server.
inline void RegisterTestMessages(tarvo::net::MessageServer& server) {
    server.Register<Note>();
    server.Register<PingRequest>();
    server.Register<PingReply>();
    server.Register<Report>();
}

// The test message types, registered once.
const tarvo::net::MessageDispatcher<>& TestMessageTypes();
// The protocol version of the test message types.
uint64_t TestProtocolVersion();

struct MessageDeleter {
    void operator()(tarvo::net::Message* message) const { tarvo::net::DeleteMessage(message); }
};
using MessagePtr = std::unique_ptr<tarvo::net::Message, MessageDeleter>;

// Decodes a payload of one of the test types; null with the reason in error.
MessagePtr DecodeTestMessage(const uint8_t* data, size_t size, tarvo::Error& error);

struct ReceiveOutcome {
    bool handshakeMatched = false;
    // Payloads that decoded into messages, by type in the order above.
    size_t decoded[4] = {};
    size_t refused = 0;
    // Every decoded message encoded again decoded to the same bytes.
    bool roundTripsHeld = true;
};

// Runs the receive path over the bytes: handshake with TestProtocolVersion(), frames, decoding.
ReceiveOutcome ReceiveFromMemory(const uint8_t* data, size_t size);

} // namespace tarvo_fuzz::net

SR_DeclareTypeInfo(, tarvo_fuzz::net::Note)
SR_DeclareTypeInfo(, tarvo_fuzz::net::PingRequest)
SR_DeclareTypeInfo(, tarvo_fuzz::net::PingReply)
SR_DeclareTypeInfo(, tarvo_fuzz::net::Sample)
SR_DeclareTypeInfo(, tarvo_fuzz::net::Report)
