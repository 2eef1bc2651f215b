/*
 * Puts typed messages on top of a byte-oriented server socket. Outgoing messages are serialized
 * and passed to the socket; incoming bytes arrive in OnReceive, which rebuilds the message and
 * hands it to the dispatcher under the client's id. The dispatcher's registered types decide which
 * messages can be read.
 */
#include "tarvo_core/net/message_server.h"

#include <memory>

#include "tarvo_core/utils/log.h"

namespace tarvo::net {

namespace {

// Room reserved up front to save reallocations, not a limit on the message size.
constexpr size_t kEncodeBufferBytes = 4096;

// Received messages are created through their type description, so they must be released by
// DeleteMessage rather than plain delete.
struct MessageDeleter {
    void operator()(Message* message) const { DeleteMessage(message); }
};

} // namespace

MessageServer::MessageServer() {
    // The callback holds this, so the object must stay at its address while the socket can still
    // call it.
    _socket.SetReceiveCallback(
        [this](uint32_t client, const uint8_t* data, size_t size) { OnReceive(client, data, size); });
}

MessageServer::~MessageServer() {
    Stop();
}

void MessageServer::Stop() {
    _socket.Stop();
}

void MessageServer::SetVersion(uint64_t version) {
    _socket.SetVersion(version);
}

void MessageServer::SetDiscoveryPort(uint16_t port) {
    _socket.SetDiscoveryPort(port);
}

bool MessageServer::SetBindAddress(std::string_view address) {
    return _socket.SetBindAddress(address);
}

void MessageServer::Start(uint16_t port, int maxClients, std::string_view label) {
    _socket.Start(port, maxClients, label);
}

void MessageServer::StartInProc(int maxClients, std::string_view label) {
    _socket.StartInProc(maxClients, label);
}

uint16_t MessageServer::GetPort() const {
    return _socket.GetPort();
}

DynamicArray<uint32_t> MessageServer::GetClients() const {
    return _socket.GetClients();
}

void MessageServer::SetLabel(std::string_view label) {
    _socket.SetLabel(label);
}

void MessageServer::SetClientCallback(ClientEventFn callback) {
    _socket.SetClientCallback(std::move(callback));
}

// False when the message cannot be serialized as well as when the socket does not take it.
bool MessageServer::SendTo(uint32_t client, const Message& message) {
    DynamicArray<uint8_t> bytes;
    bytes.Reserve(kEncodeBufferBytes);
    if (!SerializeMessage(message, bytes)) {
        return false;
    }
    return _socket.SendTo(client, bytes.data(), bytes.size());
}

// The message is serialized once for all clients; if that fails, nobody receives anything.
void MessageServer::Broadcast(const Message& message) {
    DynamicArray<uint8_t> bytes;
    bytes.Reserve(kEncodeBufferBytes);
    if (SerializeMessage(message, bytes)) {
        _socket.Broadcast(bytes.data(), bytes.size());
    }
}

// Covers the types registered so far, so it should be called after registration. The result is
// only returned; SetVersion has to be called to use it.
uint64_t MessageServer::CalcProtocolVersionHash() const {
    const DynamicArray<const RIdidive::TypeInfo*> types = _dispatcher.GetTypes();
    return CalcProtocolVersion(types);
}

void MessageServer::OnReceive(uint32_t client, const uint8_t* data, size_t size) {
    Error error;
    // The message lives until this function returns, so a handler must copy what it wants to keep.
    std::unique_ptr<Message, MessageDeleter> message(DeserializeMessage(
        data, size, [this](RIdidive::TypeId typeId) { return _dispatcher.FindType(typeId); }, error));
    if (!message) {
        TARVO_LOG_WARNING("[Server] Received an invalid network message. Ignoring. Error: %s", error.GetMessage());
        // A peer that sends what this protocol cannot read is not one of its clients.
        (void)_socket.CloseClient(client);
        return;
    }
    (void)_dispatcher.Dispatch(client, *message);
}

void MessageServer::ValidateMessageType(const RIdidive::TypeInfo& type, bool isRequest, bool isReply) {}

} // namespace tarvo::net
