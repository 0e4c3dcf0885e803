#pragma once

// The desktop side of the soak: one DesktopSessionClient after another
// attaches to zeq-desktop-sim, sends a few commands (ping, achievements over
// a small fixed set of keys, capabilities), waits for every result and
// detaches, in a loop on its own thread until told to stop.

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "delivery_ledger.h"

namespace zeq::soak {

struct DesktopStats {
    uint64_t cycles = 0;    // attach, commands, detach
    uint64_t commands = 0;  // completed with success
    uint64_t clients = 0;   // session client objects used
};

class DesktopCycler {
public:
    DesktopCycler(std::string endpoint, uint64_t seed, DeliveryLedger& failures);
    ~DesktopCycler();
    DesktopCycler(const DesktopCycler&) = delete;
    DesktopCycler& operator=(const DesktopCycler&) = delete;

    void start();
    void stop();                                   // finishes the current cycle's wait and joins
    DesktopStats stats() const { return stats_; }  // after stop()

private:
    void run();

    const std::string endpoint_;
    std::mt19937_64 random_;
    DeliveryLedger& failures_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    DesktopStats stats_;
};

}  // namespace zeq::soak
