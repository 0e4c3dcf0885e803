#pragma once

// The three peer programs of the soak, started with the unit tests' process
// helpers: zeq-relay on ephemeral ports, zeq-hostbridge-sim with the soak's
// rooms pointed at that relay, and zeq-desktop-sim on a private socket. All
// pipes and sockets live in one private (0700) folder.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop_sim_test_support.h"
#include "posix_hostbridge_sim_process.h"
#include "relay_process_support.h"

namespace zeq::soak {

struct SeatPlan {
    std::string room;
    std::string player;
    std::string ticket;
};

struct PeerProcess {
    std::string name;
    pid_t pid = -1;
};

class PeerPrograms {
public:
    // Starts the three programs; `seats` lists the rooms' players in room
    // order (the first of each room hosts it).
    bool start(const std::vector<SeatPlan>& seats, const std::string& bootstrap_secret, const std::string& relay_secret,
               std::string& error);

    const std::string& bridge_bootstrap() const { return bridge_bootstrap_; }
    std::string desk_bootstrap() const { return area_.file("bootstrap"); }
    std::string desktop_endpoint() const { return area_.endpoint(); }
    const std::vector<PeerProcess>& processes() const { return processes_; }

    // Empty when all three still run; otherwise which ones ended.
    std::string ended();
    // Stops each one (SIGTERM) and collects how it ended; empty when every
    // one exited with 0.
    std::string stop_all();
    // The tail of each program's log, for a failure report.
    std::string log_tails();

private:
    desktop_sim::testing::PrivateArea area_;
    relay::testing::RelayProcess relay_;
    hostbridge::testing::HostbridgeSimProcess bridge_;
    desktop_sim::testing::SimProcess desktop_;
    std::string bridge_bootstrap_;
    std::vector<PeerProcess> processes_;
};

// VmRSS of `pid` in KiB from /proc/<pid>/status; negative when unknown.
long rss_kib(pid_t pid);

// The child of this process that runs `program`, or -1.
pid_t child_running(const std::string& program);

}  // namespace zeq::soak
