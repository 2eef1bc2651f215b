#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/net/message_server.h"
#include "tarvo_core/net/net.h"
#include "tarvo_physics/tarvo_debug_protocol.h"
#include "tarvo_physics/tarvo_debug_server.h"

#include "net/net_test_util.h"

// A debug viewer as a separate program would write it: it knows the protocol's message classes
// only, computes the protocol version from them, and keeps every message it receives.
namespace tarvo::testing {

class DebugViewer {
public:
    DebugViewer() {
        _socket.SetVersion(ProtocolVersion());
        _socket.SetReceiveCallback([this](const uint8_t* data, size_t size) { OnReceive(data, size); });
        _socket.SetStatusCallback(_statuses.Callback());
    }
    ~DebugViewer() { _socket.Disconnect(); }

    // The version of the nine classes the server registers, computed on the viewer's side.
    static uint64_t ProtocolVersion() {
        const DynamicArray<const RIdidive::TypeInfo*> types = Types().GetTypes();
        return net::CalcProtocolVersion(Span<const RIdidive::TypeInfo* const>(types.data(), types.size()));
    }

    void ConnectTcp(uint16_t port) { _socket.Connect("127.0.0.1", port); }
    void ConnectInProc(DebugServer* server) {
        _socket.ConnectInProc(static_cast<dbg::DebugServerInternal*>(server)->GetMessageServer()->GetSocket());
    }
    void Disconnect() { _socket.Disconnect(); }
    bool Send(const net::Message& message) {
        DynamicArray<uint8_t> bytes;
        return net::SerializeMessage(message, bytes) && _socket.Send(bytes.data(), bytes.size());
    }
    net::SocketStatus GetStatus() const { return _socket.GetStatus(); }
    const StatusLog& Statuses() const { return _statuses; }

    template <typename T> std::vector<std::shared_ptr<T>> All() const {
        std::vector<std::shared_ptr<T>> found;
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& message : _received) {
            if (message->GetTypeId() == RIdidiveTypeTraits<T>::GetTypeInfo()._typeId) {
                found.push_back(std::static_pointer_cast<T>(message));
            }
        }
        return found;
    }
    template <typename T> size_t Count() const { return All<T>().size(); }
    // The first message of type T that matches, once it has arrived; null after the timeout.
    template <typename T>
    std::shared_ptr<T> WaitFor(const std::function<bool(const T&)>& match = {},
                               std::chrono::milliseconds timeout = kWaitTimeout) const {
        std::shared_ptr<T> found;
        WaitUntil(
            [&] {
                for (const auto& message : All<T>()) {
                    if (!match || match(*message)) {
                        found = message;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    // Called on the receiving thread with every message, before it is kept.
    void SetOnReceive(std::function<void(const net::Message&)> hook) {
        std::lock_guard<std::mutex> lock(_mutex);
        _onReceive = std::move(hook);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _received.clear();
    }

private:
    static const net::MessageDispatcher<>& Types() {
        static const net::MessageDispatcher<> types = [] {
            net::MessageDispatcher<> t;
            t.Register<dbg::protocol::LogMessage>(nullptr);
            t.Register<dbg::protocol::PingReply>(nullptr);
            t.Register<dbg::protocol::PingRequest>(nullptr);
            t.Register<dbg::protocol::SceneAddRemove>(nullptr);
            t.Register<dbg::protocol::SceneStepReply>(nullptr);
            t.Register<dbg::protocol::SceneStepRequest>(nullptr);
            t.Register<dbg::protocol::SceneSyncReply>(nullptr);
            t.Register<dbg::protocol::SceneSyncRequest>(nullptr);
            t.Register<dbg::protocol::WelcomeMessage>(nullptr);
            return t;
        }();
        return types;
    }

    void OnReceive(const uint8_t* data, size_t size) {
        Error error;
        net::Message* message = net::DeserializeMessage(
            data, size, [](RIdidive::TypeId id) { return Types().FindType(id); }, error);
        ASSERT_NE(message, nullptr) << error.GetMessage();
        std::shared_ptr<net::Message> kept(message, [](net::Message* m) { net::DeleteMessage(m); });
        std::function<void(const net::Message&)> hook;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            hook = _onReceive;
        }
        if (hook) {
            hook(*kept);
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _received.push_back(std::move(kept));
    }

    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<net::Message>> _received;
    std::function<void(const net::Message&)> _onReceive;
    StatusLog _statuses;
    net::ClientSocket _socket;
};

} // namespace tarvo::testing
