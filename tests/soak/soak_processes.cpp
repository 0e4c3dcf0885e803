/*
 * Starts the relay, the hostbridge simulator and the desktop simulator as children of this
 * process, then finds each one's pid by scanning /proc for a child whose executable resolves to
 * the program that was launched. Those pids feed ended(), which checks whether each is still
 * alive, and rss_kib, which reads its memory. The relay starts first because the bridge's
 * arguments carry the relay's ports. stop_all() stops the three in the reverse order: desktop,
 * bridge, relay.
 */
#include "soak_processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zeq::soak {
namespace {

// Milliseconds allowed for each program to come up and to stop, and the number of log lines kept
// per program in a failure report.
constexpr int kStartMs = 10000;
constexpr int kStopMs = 15000;
constexpr size_t kTailLines = 15;

// A path that cannot be resolved is returned as given, so it can still equal itself in a
// comparison.
std::string canonical(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved.string();
}

// The parent pid and state from /proc/<pid>/stat ("pid (comm) state ppid ...").
bool read_stat(pid_t pid, char& state, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return false;
    }
    // The command name may hold spaces or parentheses, so parsing resumes after the last ')': "12
    // (a) b) S 1 ..." gives state 'S' and parent 1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(text.substr(close + 1));
    long ppid = 0;
    if (!(rest >> state >> ppid)) {
        return false;
    }
    parent = static_cast<pid_t>(ppid);
    return true;
}

// Walks back until kTailLines + 1 newlines are counted, so a text ending in a newline yields that
// newline plus its last 15 lines; shorter text comes back whole.
std::string tail(const std::string& text) {
    size_t at = text.size();
    for (size_t lines = 0; at > 0 && lines <= kTailLines;) {
        --at;
        lines += text[at] == '\n' ? 1 : 0;
    }
    return text.substr(at);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The line looks like "VmRSS:   1234 kB"; strtol skips the spaces and stops at " kB". A missing
// file or line gives -1.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Only processes whose parent is this process count, and non-numeric /proc entries are skipped;
// when several children match, the one read last is returned.
pid_t child_running(const std::string& program) {
    const std::string wanted = canonical(program);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    pid_t found = -1;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        char state = 0;
        pid_t parent = 0;
        if (pid <= 0 || *end != '\0' || !read_stat(static_cast<pid_t>(pid), state, parent) || parent != ::getpid()) {
            continue;
        }
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && canonical(exe.string()) == wanted) {
            found = static_cast<pid_t>(pid);
        }
    }
    ::closedir(proc);
    return found;
}

bool PeerPrograms::start(const std::vector<SeatPlan>& seats, const std::string& bootstrap_secret,
                         const std::string& relay_secret, std::string& error) {
    if (!area_.ok()) {
        error = "cannot create a private folder";
        return false;
    }
    // The relay must be up before the bridge, whose arguments carry its TCP and UDP ports.
    if (!relay_.start(relay_secret, {}, kStartMs, error)) {
        return false;
    }
    // One "--room" value per run of consecutive seats with the same room: seats r1/a/t1, r1/b/t2,
    // r2/c/t3 give "r1:a=t1,b=t2" and "r2:c=t3". A room whose seats are not adjacent becomes two
    // values.
    std::vector<std::string> rooms;
    for (size_t i = 0; i < seats.size(); ++i) {
        const bool first = i == 0 || seats[i - 1].room != seats[i].room;
        if (first) {
            rooms.push_back(seats[i].room + ":");
        }
        rooms.back() += (first ? "" : ",") + seats[i].player + "=" + seats[i].ticket;
    }
    bridge_bootstrap_ = area_.file("bridge-bootstrap");
    std::vector<std::string> args = {"--bootstrap",      bridge_bootstrap_,
                                     "--relay-host",     "127.0.0.1",
                                     "--relay-tcp-port", std::to_string(relay_.tcp_port()),
                                     "--relay-udp-port", std::to_string(relay_.udp_port())};
    for (const std::string& room : rooms) {
        args.push_back("--room");
        args.push_back(room);
    }
    if (!bridge_.start(args, bootstrap_secret, relay_secret, kStartMs, error)) {
        return false;
    }
    desktop_sim::testing::Launch launch;
    launch.program = desktop_sim::testing::sim_program_path();
    launch.args = {"--endpoint", area_.endpoint()};
    launch.log_path = area_.file("desktop-sim.log");
    if (!desktop_.start(launch, error)) {
        return false;
    }
    // The pids are looked up only after all three programs have started; a program that cannot be
    // found makes start fail with its name.
    processes_ = {{"zeq-relay", child_running(relay::testing::relay_program_path())},
                  {"zeq-hostbridge-sim", child_running(hostbridge::testing::hostbridge_sim_program_path())},
                  {"zeq-desktop-sim", child_running(launch.program)}};
    for (const PeerProcess& process : processes_) {
        if (process.pid <= 0) {
            error = "cannot find the process of " + process.name;
            return false;
        }
    }
    return true;
}

std::string PeerPrograms::ended() {
    std::string gone;
    for (const PeerProcess& process : processes_) {
        char state = 0;
        pid_t parent = 0;
        // A process whose stat cannot be read, or one that is a zombie ('Z') or dead ('X'), counts
        // as ended.
        if (!read_stat(process.pid, state, parent) || state == 'Z' || state == 'X') {
            gone += (gone.empty() ? "" : ", ") + process.name;
        }
    }
    return gone;
}

std::string PeerPrograms::stop_all() {
    std::string problems;
    const auto note = [&](const std::string& name, bool stopped, int exit_code) {
        if (!stopped) {
            problems += name + " did not stop in time; ";
        } else if (exit_code != 0) {
            problems += name + " exited with " + std::to_string(exit_code) + "; ";
        }
    };
    // The exit code is reset before each stop so that one program's code is never reported for the
    // next; a timeout and a non-zero exit are reported differently.
    int exit_code = -1;
    bool stopped = desktop_.stop(kStopMs, exit_code);
    note("zeq-desktop-sim", stopped, exit_code);
    exit_code = -1;
    stopped = bridge_.signal_and_wait(SIGTERM, kStopMs, exit_code);
    note("zeq-hostbridge-sim", stopped, exit_code);
    exit_code = -1;
    stopped = relay_.stop(kStopMs, exit_code);
    note("zeq-relay", stopped, exit_code);
    return problems;
}

// The relay and bridge logs come from their process helpers, while the desktop log is read from
// its file in the private folder.
std::string PeerPrograms::log_tails() {
    return "---- zeq-relay log (tail):\n" + tail(relay_.log()) + "---- zeq-hostbridge-sim log (tail):\n" +
           tail(bridge_.log()) + "---- zeq-desktop-sim log (tail):\n" + tail(read_file(area_.file("desktop-sim.log")));
}

}  // namespace zeq::soak
