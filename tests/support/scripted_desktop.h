#pragma once

// Test doubles for driving DesktopSessionClient: a scripted desktop on the
// server end of an in-memory pipe, a transport wrapper that can park reads
// and fail writes on demand, and helpers to wait for events.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop_session_client.h"
#include "support/memory_desktop_platform.h"
#include "support/memory_pipe.h"
#include "desktop_session.pb.h"

namespace zeq::desktop::testing {

namespace pb = velto::desktop::sdk::session;

inline constexpr std::chrono::milliseconds kGenerous{10000};

// The desktop's end of one connection.
class ScriptedDesktop {
public:
    explicit ScriptedDesktop(std::unique_ptr<MemoryPipeEnd> end) : end_(std::move(end)) {}

    bool read(pb::DesktopSessionClientMessage& message, std::chrono::milliseconds timeout = kGenerous);
    // Reads the attach request and answers `attached` with protocol "1" and the given flags.
    pb::DesktopSessionAttachRequest expect_attach_and_accept(bool achievements = true);
    pb::DesktopSessionCommandRequest expect_command();
    void send(const pb::DesktopSessionServerMessage& message);
    void send_result(const std::string& request_id, bool success, const std::string& code = "OK");
    void send_raw(const std::vector<uint8_t>& bytes);
    void close() { end_->close(); }
    bool wait_closed() { return end_->wait_closed(kGenerous); }

private:
    std::unique_ptr<MemoryPipeEnd> end_;
};

pb::DesktopSessionServerMessage attached_message(bool achievements = true, const std::string& version = "1");

// Wraps a memory transport: reads can be parked at a gate, writes can be made to fail.
class ProbeTransport : public DesktopTransport {
public:
    struct Controls {
        std::mutex mutex;
        std::condition_variable changed;
        bool hold_reads = false;
        int parked_readers = 0;
        int failing_writes = 0;
        int frames_delivered = 0;
        int reads_entered = 0;
    };

    ProbeTransport(std::unique_ptr<DesktopTransport> inner, std::shared_ptr<Controls> controls)
        : inner_(std::move(inner)), controls_(std::move(controls)) {}

    bool connect(const std::string& endpoint, int64_t timeout_ms, SdkError& error) override;
    bool write_frame(const std::vector<uint8_t>& payload, SdkError& error) override;
    DesktopReadResult read_frame(std::vector<uint8_t>& payload, int32_t idle_wait_ms, SdkError& error) override;
    void cancel() override;
    void close() override;
    void wake() override { inner_->wake(); }

private:
    std::unique_ptr<DesktopTransport> inner_;
    std::shared_ptr<Controls> controls_;
    std::atomic<bool> cancelled_{false};
};

// A memory platform that wraps every transport in a ProbeTransport and notes
// when each was created.
class ProbePlatform : public MemoryDesktopPlatform {
public:
    explicit ProbePlatform(std::shared_ptr<MemoryPipeNetwork> network)
        : MemoryDesktopPlatform(std::move(network)), controls_(std::make_shared<ProbeTransport::Controls>()) {}

    std::unique_ptr<DesktopTransport> create_transport() override;

    std::shared_ptr<ProbeTransport::Controls> controls() { return controls_; }
    std::vector<std::chrono::steady_clock::time_point> creation_times();

    // Parks the worker's next read and returns once it sits at the gate.
    bool park_reads();
    void release_reads();
    void fail_next_writes(int count);
    // Waits until `frames` frames have been handed to the client and it began another read.
    bool wait_frames_handled(int frames);

private:
    std::shared_ptr<ProbeTransport::Controls> controls_;
    std::mutex times_mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// Collects events from a client until a predicate over all collected events holds.
class EventLog {
public:
    explicit EventLog(DesktopSessionClient& client) : client_(client) {}

    bool wait_for(const std::function<bool(const std::vector<DesktopSessionEvent>&)>& done,
                  std::chrono::milliseconds timeout = kGenerous);
    bool wait_for_state(DesktopConnectionState state, std::chrono::milliseconds timeout = kGenerous);
    bool wait_for_kind(DesktopSessionEventKind kind, int count = 1, std::chrono::milliseconds timeout = kGenerous);
    void poll();

    const std::vector<DesktopSessionEvent>& events() const { return events_; }
    std::vector<DesktopSessionEvent> of_kind(DesktopSessionEventKind kind) const;
    int count_state(DesktopConnectionState state) const;
    void clear() { events_.clear(); }

private:
    DesktopSessionClient& client_;
    std::vector<DesktopSessionEvent> events_;
};

// Waits until the client's state is `state` (checked without events).
bool wait_for_connection_state(const DesktopSessionClient& client, DesktopConnectionState state,
                               std::chrono::milliseconds timeout = kGenerous);

std::string describe(const std::vector<DesktopSessionEvent>& events);

}  // namespace zeq::desktop::testing
