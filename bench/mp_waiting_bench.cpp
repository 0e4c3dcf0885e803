// Figure 6's 1,000 waiting reliable packets: one receiving session takes
// them with poll(), the reference reads and cuts the same frames from a
// plain socket. Both are a few hundred microseconds of CPU, so a busy
// machine (another process's cache traffic, a preemption in the middle)
// moves single runs by 2x. The two are measured in turns, run after run,
// so that both see the same machine, and each is summed up by its
// spread: the lowest run (what the code costs when nothing disturbs it),
// the median and the highest.

#include <dirent.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"
#include "mp_raw_socket.h"
#include "mp_session_room.h"

namespace zeq::bench {
namespace {

using network::SendPacketResult;

constexpr int kWaitingPackets = 1000;
constexpr int kUntimedTurns = 3;
constexpr double kArrivalSeconds = 10;
// Arrival is over once the bytes waiting have not grown for this long (a
// receive buffer smaller than the whole batch holds the rest in the
// sender's socket, from where the kernel hands it on as the reader reads).
constexpr double kQuietSeconds = 0.02;
// What one 100-byte reliable packet is on the wire: the 4-byte prefix aside,
// a 9-byte direct-route P2P envelope header and the 33-byte peer packet header.
constexpr size_t kSmallReliableFrameBytes = 142;
constexpr size_t kBatchBytes = kWaitingPackets * (kSmallReliableFrameBytes + 4);

// Bytes waiting to be read on this process's TCP sockets connected to
// 127.0.0.1:port (the sessions' connections to the relay).
size_t bytes_waiting_from(uint16_t port) {
    size_t total = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == ::dirfd(fds)) {
            continue;
        }
        int type = 0;
        socklen_t type_size = sizeof type;
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port) {
            continue;
        }
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            total += static_cast<size_t>(waiting);
        }
    }
    ::closedir(fds);
    return total;
}

// Waits until `waiting()` reaches `expected` bytes or stops growing.
template <class Waiting>
bool wait_for_arrival(size_t expected, Waiting waiting) {
    const auto start = Clock::now();
    size_t last = 0;
    auto last_change = Clock::now();
    for (;;) {
        const size_t now = waiting();
        if (now >= expected) {
            return true;
        }
        if (now != last) {
            last = now;
            last_change = Clock::now();
        } else if (now > 0 && seconds_since(last_change) >= kQuietSeconds) {
            return true;
        }
        if (seconds_since(start) > kArrivalSeconds) {
            return false;
        }
    }
}

struct Run {
    double cpu_ns = 0;
    double calls = 0;
};

// Player 2 sends 1,000 packets to player 3 through the relay; once they
// wait in player 3's socket, player 3 polls until it has them all.
class SessionSide {
public:
    bool start(std::string& error) {
        if (!relay_.start(error) || !room_.connect(relay_, error)) {
            return false;
        }
        const auto settle = Clock::now();
        while (seconds_since(settle) < 0.1) {
            room_.poll_all();  // the announcement, the first keepalives
        }
        packet_.assign(kSmallPacketBytes, 0x5A);
        return !room_.failed(error);
    }

    bool run(Run& run, std::string& error) {
        const uint64_t before = room_.events_of(3).packets;
        network::MultiplayerSession& sender = room_.player(2);
        for (int i = 0; i < kWaitingPackets; ++i) {
            if (sender.send_packet(3, packet_, 2) != SendPacketResult::ok) {
                error = "send_packet failed: " + sender.last_error();
                return false;
            }
        }
        const auto flush = Clock::now();
        while (sender.stats().tcp_send_queue != 0) {
            sender.poll();
            if (seconds_since(flush) > kArrivalSeconds) {
                error = "player 2 could not send the 1,000 packets";
                return false;
            }
        }
        if (!wait_for_arrival(kBatchBytes, [this] { return bytes_waiting_from(relay_.tcp_port); })) {
            error = "the relay did not forward the 1,000 packets";
            return false;
        }
        network::MultiplayerSession& receiver = room_.player(3);
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ns();
        int polls = 0;
        while (room_.events_of(3).packets - before < static_cast<uint64_t>(kWaitingPackets)) {
            receiver.poll();
            ++polls;
            if (seconds_since(start) > kArrivalSeconds) {
                error = "the 1,000 packets did not arrive";
                return false;
            }
        }
        run.cpu_ns = thread_cpu_ns() - cpu_start;
        run.calls = polls;
        return !room_.failed(error);
    }

    pid_t forwarding_process() const { return relay_.process.pid(); }

private:
    Relay relay_;
    SessionRoom room_;
    std::vector<uint8_t> packet_;
};

// The same frames sent through zeq-raw-forwarder, read and cut by the
// reader until it has all 1,000. Like ours, they arrive from another
// process: frames the reader had written itself would still be in its own
// core's cache, and the reference would time that cache rather than a read.
class PlainSide {
public:
    // With `hand_over`, every frame's body goes to a handler like ours, which
    // copies it out as a game does: both sides then include the same work
    // of the game's, and what differs is the library's.
    explicit PlainSide(bool hand_over) {
        if (hand_over) {
            counter_.handler = &handler_;
        }
    }

    bool start(std::string& error) {
        if (!forwarder_.start(error) || !connect_tcp(forwarder_.tcp_port, writer_, error) ||
            !connect_tcp(forwarder_.tcp_port, reader_, error)) {
            return false;
        }
        stream_ = framed_stream(kWaitingPackets * kSmallReliableFrameBytes, kSmallReliableFrameBytes);
        return true;
    }

    bool run(Run& run, std::string& error) {
        size_t offset = 0;
        if (!write_some(writer_.fd, stream_, offset) || offset != stream_.size()) {
            error = "the 1,000 frames did not fit the socket";
            return false;
        }
        if (!wait_for_arrival(stream_.size(), [this] {
                int waiting = 0;
                return ::ioctl(reader_.fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting)
                                                                                   : size_t{0};
            })) {
            error = "the 1,000 frames did not come through the forwarder";
            return false;
        }
        const uint64_t target = counter_.frames + kWaitingPackets;
        int reads = 0;
        const double cpu_start = thread_cpu_ns();
        while (counter_.frames < target) {
            if (!counter_.read(reader_.fd)) {
                error = "the loopback pair failed";
                return false;
            }
            ++reads;
        }
        run.cpu_ns = thread_cpu_ns() - cpu_start;
        run.calls = reads;
        return true;
    }

    pid_t forwarding_process() const { return forwarder_.process.pid(); }

private:
    Forwarder forwarder_;
    Socket writer_;
    Socket reader_;
    CountingEvents handler_;
    FrameCounter counter_;
    std::vector<uint8_t> stream_;
};

// Keeps the reading thread on one core and both forwarding processes on
// another while it lives, so that every run, ours and the reference, reads
// frames written on the other core: left to the scheduler, the relay or
// the forwarder shares the reader's core in some runs and not in others,
// and a whole run of figures moves by half. Nothing is pinned on a machine
// of one core.
class CorePinning {
public:
    CorePinning(pid_t relay, std::initializer_list<pid_t> forwarders) {
        if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0 || CPU_COUNT(&saved_) < 2) {
            return;
        }
        const int reader = ::sched_getcpu();
        int other = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE && other < 0; ++cpu) {
            if (cpu != reader && CPU_ISSET(cpu, &saved_)) {
                other = cpu;
            }
        }
        if (reader < 0 || other < 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(reader, &one);
        pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
        CPU_ZERO(&one);
        CPU_SET(other, &one);
        pin_every_thread(relay, one);
        for (const pid_t process : forwarders) {
            pin_every_thread(process, one);
        }
    }
    ~CorePinning() {
        if (pinned_) {
            ::sched_setaffinity(0, sizeof saved_, &saved_);
        }
    }
    CorePinning(const CorePinning&) = delete;
    CorePinning& operator=(const CorePinning&) = delete;

private:
    static void pin_every_thread(pid_t process, const cpu_set_t& cpus) {
        if (process <= 0) {
            return;
        }
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        DIR* threads = ::opendir(tasks.c_str());
        if (threads == nullptr) {
            return;
        }
        while (const dirent* entry = ::readdir(threads)) {
            const pid_t thread = std::atoi(entry->d_name);
            if (thread > 0) {
                ::sched_setaffinity(thread, sizeof cpus, &cpus);
            }
        }
        ::closedir(threads);
    }

    cpu_set_t saved_{};
    bool pinned_ = false;
};

Spread spread_of(const std::vector<double>& values) {
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    spread.low = sorted.front();
    spread.median = median(sorted);
    spread.high = sorted.back();
    spread.runs = sorted.size();
    return spread;
}

}  // namespace

bool waiting_packets_cost(WaitingCost& cost, std::string& error) {
    SessionSide ours;
    PlainSide reference(true);
    PlainSide bare(false);
    if (!ours.start(error) || !reference.start(error) || !bare.start(error)) {
        return false;
    }
    const CorePinning pinning(ours.forwarding_process(), {reference.forwarding_process(), bare.forwarding_process()});
    std::vector<double> ours_ns, reference_ns, bare_ns, ours_calls, reference_calls;
    const int runs = waiting_runs();
    for (int turn = -kUntimedTurns; turn < runs; ++turn) {
        Run a, b, c;
        // Who goes first turns round, so that none always follows another.
        bool ok = true;
        for (int step = 0; step < 3 && ok; ++step) {
            switch ((turn + kUntimedTurns + step) % 3) {
            case 0:
                ok = ours.run(a, error);
                break;
            case 1:
                ok = reference.run(b, error);
                break;
            default:
                ok = bare.run(c, error);
                break;
            }
        }
        if (!ok) {
            return false;
        }
        if (turn < 0) {
            continue;
        }
        ours_ns.push_back(a.cpu_ns);
        reference_ns.push_back(b.cpu_ns);
        bare_ns.push_back(c.cpu_ns);
        ours_calls.push_back(a.calls);
        reference_calls.push_back(b.calls);
        if (std::getenv("ZEQ_BENCH_RUNS_LOG") != nullptr) {
            std::fprintf(stderr, "  turn %d: ours %.0f ns (%.0f calls), reference %.0f ns, read and cut only %.0f ns\n",
                         turn + 1, a.cpu_ns, a.calls, b.cpu_ns, c.cpu_ns);
        }
    }
    cost.ours = spread_of(ours_ns);
    cost.reference = spread_of(reference_ns);
    cost.bare = spread_of(bare_ns);
    cost.ours_calls = median(ours_calls);
    cost.reference_calls = median(reference_calls);
    return true;
}

}  // namespace zeq::bench
