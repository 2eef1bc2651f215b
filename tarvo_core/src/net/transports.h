#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tarvo_core/net/net.h"

// What the two ends of a connection share with their current transport: the callback holders,
// and the transport interfaces behind ServerSocket and ClientSocket.

namespace tarvo::net {

// A callback behind a mutex. It is copied out under the mutex and called after releasing it, so a
// callback may replace any callback, itself included.
template <typename Fn> class CallbackHolder {
public:
    void Set(Fn callback) {
        std::lock_guard<std::mutex> lock(_mutex);
        _callback = std::move(callback);
    }
    Fn Get() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _callback;
    }
    template <typename... Args> void Call(Args&&... args) const {
        const Fn callback = Get();
        if (callback) {
            callback(std::forward<Args>(args)...);
        }
    }

private:
    mutable std::mutex _mutex;
    Fn _callback;
};

using ServerReceiveHolder = CallbackHolder<ServerReceiveFn>;
using ClientEventHolder = CallbackHolder<ClientEventFn>;
using ClientReceiveHolder = CallbackHolder<ClientReceiveFn>;

// A client's status and its callback. A new status is stored first and then reported.
class StatusHolder {
public:
    SocketStatus GetStatus() const { return static_cast<SocketStatus>(_status.load(std::memory_order_acquire)); }
    void SetStatus(SocketStatus status) {
        _status.store(static_cast<int32_t>(status), std::memory_order_release);
        _callback.Call(status);
    }
    void SetCallback(StatusFn callback) { _callback.Set(std::move(callback)); }

private:
    std::atomic<int32_t> _status{static_cast<int32_t>(SocketStatus::Disconnected)};
    CallbackHolder<StatusFn> _callback;
};

// The place of a client id in a transport's list, or -1.
inline int64_t FindClientIndex(const DynamicArray<uint32_t>& clientIds, uint32_t client) {
    const auto it = std::find(clientIds.begin(), clientIds.end(), client);
    return it != clientIds.end() ? it - clientIds.begin() : -1;
}

// Reports a stop or disconnect asked for on the network thread it would have to wait for, and
// ends the process: the thread cannot join itself.
[[noreturn]] void FailSelfJoin(const char* message);

class InProcServerTransport;

// The server end's transport: TCP or in process.
class ServerTransport {
public:
    virtual ~ServerTransport() = default;

    // Ends every connection and the transport's threads, on the calling thread. Afterwards every
    // operation finds no client. Called once by ServerSocket::Stop (and by the destructor).
    virtual void Shutdown() = 0;
    virtual DynamicArray<uint32_t> GetClients() const = 0;
    virtual bool SendTo(uint32_t client, const void* data, size_t size) = 0;
    virtual void Broadcast(const void* data, size_t size) = 0;
    virtual bool CloseClient(uint32_t client) = 0;
    // Bytes queued for a client and not yet written; 0 for a transport that delivers at once.
    virtual size_t GetQueuedBytes(uint32_t) const { return 0; }
    virtual uint16_t GetPort() const = 0;
    virtual void SetLabel(std::string_view label) = 0;
    virtual InProcServerTransport* AsInProc() { return nullptr; }
};

// The client end's transport.
class ClientTransport {
public:
    virtual ~ClientTransport() = default;

    // Ends the connection on the calling thread; afterwards Send fails.
    virtual void Shutdown() = 0;
    virtual bool Send(const void* data, size_t size) = 0;
    virtual void GetAddress(std::string& host, uint16_t& port) const = 0;
};

} // namespace tarvo::net
