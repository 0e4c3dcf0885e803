#pragma once

// A bootstrap pipe in front of zeq-hostbridge-sim's. The bridge redeems a
// launch ticket once; a game that leaves and comes back would be handed a
// fresh ticket for the same seat by its launcher. The desk stands in for
// that: it passes the first redemption of each ticket to the bridge and
// answers every later one with the seat the bridge gave out (same room,
// player, session pipe and session secret), which the bridge's session pipe
// accepts again. Everything after the bootstrap answer (attach, snapshots,
// room events, the data-plane request) is the bridge's own.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zeq::soak {

class TicketDesk {
public:
    TicketDesk() = default;
    ~TicketDesk();
    TicketDesk(const TicketDesk&) = delete;
    TicketDesk& operator=(const TicketDesk&) = delete;

    // Serves `endpoint` on a thread of its own.
    bool start(const std::string& endpoint, const std::string& bridge_endpoint, const std::string& secret,
               std::string& error);
    void stop();

    uint64_t forwarded() const { return forwarded_; }
    uint64_t reissued() const { return reissued_; }
    // What went wrong while serving (empty when nothing did).
    std::string problems();

private:
    void serve();
    // The answer for one request payload.
    std::string answer(const std::string& request_payload);
    void note_problem(const std::string& text);

    std::string bridge_endpoint_;
    std::string secret_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<uint64_t> forwarded_{0};
    std::atomic<uint64_t> reissued_{0};
    std::mutex mutex_;
    std::map<std::string, std::string> seats_;  // ticket -> serialized BootstrapResponse
    std::string problems_;
    void* listener_ = nullptr;  // the PipeListener, kept out of this header
};

}  // namespace zeq::soak
