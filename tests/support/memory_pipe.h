#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop_transport.h"

namespace zeq::desktop {

class MemoryPipeEnd;

// In-process stand-in for the desktop pipe: named endpoints, each connection
// a pair of byte streams. Frames cross it byte for byte, as over a real pipe,
// so tests can also split frames or send garbage. Tests play the desktop
// through the server ends that `accept` hands out.
class MemoryPipeNetwork : public std::enable_shared_from_this<MemoryPipeNetwork> {
public:
    static std::shared_ptr<MemoryPipeNetwork> create();

    void listen(const std::string& endpoint);
    // Stops accepting new clients; existing connections stay open.
    void stop_listening(const std::string& endpoint);
    // Waits for the next client that connected to `endpoint`; null on time-out.
    std::unique_ptr<MemoryPipeEnd> accept(const std::string& endpoint, std::chrono::milliseconds timeout);

    // Client side: a new connection when `endpoint` listens, else null.
    std::unique_ptr<MemoryPipeEnd> try_connect(const std::string& endpoint);
    // Wakes every waiter of `connect`-style loops (used by cancellation).
    void notify_all();

    std::mutex& mutex() { return mutex_; }
    std::condition_variable& changed() { return changed_; }

private:
    MemoryPipeNetwork() = default;

    struct Listener {
        std::deque<std::unique_ptr<MemoryPipeEnd>> pending;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Listener> listeners_;
};

// One direction of a connection.
struct MemoryByteStream {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t> bytes;
    bool closed = false;
};

// One end of a connection: reads from one stream, writes to the other.
class MemoryPipeEnd {
public:
    MemoryPipeEnd(std::shared_ptr<MemoryByteStream> incoming, std::shared_ptr<MemoryByteStream> outgoing);
    ~MemoryPipeEnd();
    MemoryPipeEnd(const MemoryPipeEnd&) = delete;
    MemoryPipeEnd& operator=(const MemoryPipeEnd&) = delete;

    // Appends raw bytes for the peer; false when the connection is closed.
    bool write_bytes(const uint8_t* data, size_t size);
    bool write_frame(const std::vector<uint8_t>& payload);
    // Waits up to `timeout` for a whole frame; false on time-out, close or a bad length.
    bool read_frame(std::vector<uint8_t>& payload, std::chrono::milliseconds timeout);
    // Closes both directions; the peer reads what is buffered, then `closed`.
    void close();
    // Waits until the peer closed the connection (or this end did).
    bool wait_closed(std::chrono::milliseconds timeout);

    // Pieces for transports built on top of an end.
    MemoryByteStream& incoming() { return *incoming_; }
    MemoryByteStream& outgoing() { return *outgoing_; }

private:
    std::shared_ptr<MemoryByteStream> incoming_;
    std::shared_ptr<MemoryByteStream> outgoing_;
};

// The client side as a `DesktopTransport` over a `MemoryPipeNetwork`.
class MemoryDesktopTransport : public DesktopTransport {
public:
    explicit MemoryDesktopTransport(std::shared_ptr<MemoryPipeNetwork> network);
    ~MemoryDesktopTransport() override;

    bool connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) override;
    bool write_frame(const std::vector<uint8_t>& payload, SdkError& error) override;
    DesktopReadResult read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) override;
    void cancel() override;
    void close() override;
    void wake() override;

private:
    // Wakes whoever waits on the incoming stream, so it sees a flag just set.
    void notify_reader();
    // Reads exactly `size` bytes; `closed` on close or cancel, `failed` on a stall.
    DesktopReadResult read_exact(uint8_t* out, size_t size, SdkError& error);

    std::shared_ptr<MemoryPipeNetwork> network_;
    std::mutex end_mutex_;  // guards `end_` against `cancel` from other threads
    std::unique_ptr<MemoryPipeEnd> end_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> woken_{false};  // set by `wake`, cleared by the idle wait that sees it
};

}  // namespace zeq::desktop
