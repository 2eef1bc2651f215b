#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/net/message.h"
#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/net/net.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::net {

// The message types a receiver understands, each with at most one handler of (Args..., T&&).
// A type registered without a handler is still known: its messages decode (and are dropped), and
// it takes part in the protocol version.
template <typename... Args> class MessageDispatcher {
public:
    struct Entry {
        // Never null.
        const RIdidive::TypeInfo* type = nullptr;
        // Called with the decoded message; may be empty.
        std::function<void(Args..., Message&)> handler;
    };

    MessageDispatcher() { _entries.max_load_factor(1.0f); }

    // Stores T with handler, replacing an earlier handler of T. An empty handler keeps the one
    // already registered.
    template <typename T, typename F> void Register(F&& handler) {
        static_assert(std::is_base_of_v<Message, T>, "Only message classes can be registered");
        static_assert(std::is_default_constructible_v<T>, "Received messages are built default-constructed");
        const RIdidive::TypeInfo& type = RIdidiveTypeTraits<T>::GetTypeInfo();
        Entry& entry = _entries[type._typeId];
        entry.type = &type;
        std::function<void(Args..., T &&)> typed(std::forward<F>(handler));
        if (typed) {
            entry.handler = [typed = std::move(typed)](Args... args, Message& message) {
                typed(args..., static_cast<T&&>(static_cast<T&>(message)));
            };
        }
    }

    const Entry* Find(RIdidive::TypeId typeId) const {
        const auto it = _entries.find(typeId);
        return it != _entries.end() ? &it->second : nullptr;
    }
    const RIdidive::TypeInfo* FindType(RIdidive::TypeId typeId) const {
        const Entry* entry = Find(typeId);
        return entry != nullptr ? entry->type : nullptr;
    }
    // Hands message to the handler of its type; false when there is none.
    bool Dispatch(Args... args, Message& message) const {
        const Entry* entry = Find(message.GetTypeId());
        if (entry == nullptr || !entry->handler) {
            return false;
        }
        entry->handler(args..., message);
        return true;
    }
    // The descriptions of every registered type, in no particular order.
    DynamicArray<const RIdidive::TypeInfo*> GetTypes() const {
        DynamicArray<const RIdidive::TypeInfo*> types;
        types.Reserve(_entries.size());
        for (const auto& [typeId, entry] : _entries) {
            types.push_back(entry.type);
        }
        return types;
    }

private:
    std::unordered_map<RIdidive::TypeId, Entry> _entries;
};

// A server of typed messages over a ServerSocket: it decodes each payload it receives and hands
// the message to its type's handler with the sending client's id, and encodes what it sends.
//
// Order of use: construct; register every message type; SetVersion(CalcProtocolVersionHash());
// set the client callback; Start or StartInProc; exchange messages; Stop. The type table is read
// by the network threads without a lock, so it must not change while the server runs; it and the
// version survive Stop, so the server can start again on either transport.
//
// Handlers run on the delivering thread: a TCP receive thread (concurrently for different
// clients, in arrival order for one), or in process the client's sending thread. SendTo and
// Broadcast may be called from any thread, handlers included.
class TARVO_CORE_API MessageServer {
public:
    MessageServer();
    // Stops first.
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // Forwarded to the socket (net.h).
    void Stop();
    void SetVersion(uint64_t version);
    void SetDiscoveryPort(uint16_t port);
    bool SetBindAddress(std::string_view address);
    void SetFirstFrameTimeout(std::chrono::milliseconds timeout) { _socket.SetFirstFrameTimeout(timeout); }
    void Start(uint16_t port, int maxClients, std::string_view label);
    void StartInProc(int maxClients, std::string_view label);
    uint16_t GetPort() const;
    DynamicArray<uint32_t> GetClients() const;
    void SetLabel(std::string_view label);
    void SetClientCallback(ClientEventFn callback);

    // The socket, for an in-process client to connect to (ClientSocket::ConnectInProc).
    ServerSocket& GetSocket() { return _socket; }

    // Encode the message and send it; false for an unknown or gone client, a failed write or a
    // payload over the frame cap.
    bool SendTo(uint32_t client, const Message& message);
    void Broadcast(const Message& message);
    // Bytes still queued for a client (net.h).
    size_t GetQueuedBytes(uint32_t client) const { return _socket.GetQueuedBytes(client); }

    // Registers T with a handler of (client id, T&&) that may move from the message; an empty
    // handler makes T known without one (an earlier handler stays). Only before Start.
    template <typename T> void Register(std::function<void(unsigned int, T&&)> handler = {}) {
        _dispatcher.Register<T>(std::move(handler));
        ValidateMessageType(RIdidiveTypeTraits<T>::GetTypeInfo(), std::is_base_of_v<RequestMessage, T>,
                            std::is_base_of_v<ReplyMessage, T>);
    }

    // The protocol version of every registered type (message_serialization.h).
    uint64_t CalcProtocolVersionHash() const;

    // The receive path, called by the socket: decode, hand to the handler, free. A payload that
    // does not decode is logged at Warning and dropped; over TCP its connection is closed.
    void OnReceive(uint32_t client, const uint8_t* data, size_t size);

private:
    // A place to check registered types against protocol rules; none apply here.
    void ValidateMessageType(const RIdidive::TypeInfo& type, bool isRequest, bool isReply);

    ServerSocket _socket;
    MessageDispatcher<unsigned int> _dispatcher;
};

} // namespace tarvo::net
