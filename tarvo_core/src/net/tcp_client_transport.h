#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "socket_io.h"
#include "transports.h"

namespace tarvo::net {

// The TCP client: a client thread that connects (retrying until it succeeds or the client
// disconnects), sends the handshake and reads frames, and a send thread that writes queued
// payloads once connected.
class TcpClientTransport final : public ClientTransport {
public:
    // The wait between connection attempts; Disconnect cuts it short.
    static constexpr std::chrono::milliseconds kRetryInterval{100};

    TcpClientTransport(std::shared_ptr<ClientReceiveHolder> receive, std::shared_ptr<StatusHolder> status,
                       uint64_t version, std::string host, uint16_t port);
    ~TcpClientTransport() override;

    // Starts the client thread. False, starting nothing, without a wake pipe (the threads could
    // never be stopped).
    bool Start();

    void Shutdown() override;
    // Queues a copy of the payload; it is sent once connected, after those queued before it.
    // False once the connection has failed. After the send thread refused an oversized payload,
    // payloads are dropped (still true) until the connection ends.
    bool Send(const void* data, size_t size) override;
    void GetAddress(std::string& host, uint16_t& port) const override;

private:
    void RunClient();
    // One connection attempt: the connected socket with the handshake sent, or -1.
    int ConnectOnce(const in_addr& address);
    // Waits the retry interval, or less when woken.
    void WaitBeforeRetry();
    void ReceiveFrames(int fd);
    void RunSender(int fd);
    // Sends every byte while running; false on failure, on a wake-up and once running is clear.
    bool SendAll(int fd, const void* data, size_t size);
    void DropQueued();

    const std::shared_ptr<ClientReceiveHolder> _receive;
    const std::shared_ptr<StatusHolder> _status;
    const uint64_t _version;
    const std::string _host;
    const uint16_t _port;

    std::atomic<bool> _running{false};
    std::thread _clientThread;
    std::mutex _socketMutex;
    // The connected socket, -1 when none.
    int _socket = -1;
    WakePipe _wakePipe;

    std::mutex _queueMutex;
    std::condition_variable _queueChanged;
    std::deque<DynamicArray<uint8_t>> _queue;
    bool _stop = false;
    // Set when the send thread has ended on a refused or failed write.
    bool _senderEnded = false;
    std::once_flag _shutdownOnce;
};

} // namespace tarvo::net
