// The library's side of the multiplayer figures: MultiplayerSession over a
// real zeq-relay on loopback, three players in one room, one thread.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"
#include "mp_session_room.h"

namespace zeq::bench {
namespace {

using network::MultiplayerResult;
using network::SendPacketResult;

// The longest wait for one big packet to arrive, in milliseconds.
constexpr int kDeadlineMs = 30000;
constexpr int kSendBurst = 64;
constexpr double kDrainSeconds = 0.2;
// The host, player 1, is polled only once in this many spins of a measuring loop.
constexpr int kHostPollEvery = 256;
constexpr int kIdlePolls = 200000;
constexpr int kFlushRuns = 200;

// The room connects only after the relay has started; false if either step fails.
bool start_room(Relay& relay, SessionRoom& room, std::string& error) {
    return relay.start(error) && room.connect(relay, error);
}

// Page faults of this process so far.
long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_minflt counts minor faults, which are served without reading from disk.
    return usage.ru_minflt;
}

// Page faults of another process so far (field 10 of its stat); -1 unknown.
long minor_faults_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // The process name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'; the +2 skips it and the space after it, so the first field read is field 3.
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Counts fields from 3 and returns the tenth; a line with fewer fields gives -1.
    for (int index = 3; index <= 10 && (fields >> field); ++index) {
        if (index == 10) {
            return std::atol(field.c_str());
        }
    }
    return -1;
}

std::vector<uint8_t> patterned(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The i>>12 term shifts the pattern every 4096 bytes: i = 4096 gives 4096*131 mod 256 + 1
        // = 1, not 0.
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    return bytes;
}

}  // namespace

bool session_reliable_throughput(double& mb_per_s, std::string& error) {
    Relay relay;
    SessionRoom room;
    if (!start_room(relay, room, error)) {
        return false;
    }
    const std::vector<uint8_t> packet = patterned(kBigPacketBytes);
    std::vector<double> rates;
    // Negative runs are warm-ups: they are timed and checked but left out of the median.
    for (int run = -big_packet_warmup(); run < big_packet_runs(); ++run) {
        const uint64_t before = room.events_of(3).packets;
        const long faults_before = minor_faults();
        const long relay_faults_before = minor_faults_of(relay.process.pid());
        const auto start = Clock::now();
        // Player 2 sends the whole packet to player 3 on mode 2 in one call; timing runs until
        // player 3's packet count rises.
        if (room.player(2).send_packet(3, packet, 2) != SendPacketResult::ok) {
            error = "send_packet refused the 16 MiB packet: " + room.player(2).last_error();
            return false;
        }
        // Sender and receiver are both polled each spin, because every player runs on this one
        // thread.
        for (uint64_t spin = 0; room.events_of(3).packets == before; ++spin) {
            room.player(2).poll();
            room.player(3).poll();
            if (spin % kHostPollEvery == 0) {
                room.player(1).poll();
            }
            if (room.failed(error)) {
                return false;
            }
            if (seconds_since(start) * 1000 > kDeadlineMs) {
                error = "the 16 MiB packet did not arrive in time";
                return false;
            }
        }
        const double elapsed = seconds_since(start);
        // Compares the last payload player 3 received with the one sent, byte for byte.
        if (room.events_of(3).last != packet) {
            error = "the 16 MiB packet arrived changed";
            return false;
        }
        if (run < 0) {
            continue;  // warming up
        }
        // Megabytes of 10^6 bytes: 16 MiB in 0.1 s gives 167.8 MB/s.
        rates.push_back(static_cast<double>(kBigPacketBytes) / 1e6 / elapsed);
        std::fprintf(stderr, "  run %d: %.1f MB/s, page faults %ld here, %ld in the relay\n", run + 1, rates.back(),
                     minor_faults() - faults_before, minor_faults_of(relay.process.pid()) - relay_faults_before);
    }
    mb_per_s = median(rates);
    return true;
}

bool session_unreliable_rate(double seconds, UnreliableRate& rate, std::string& error) {
    Relay relay;
    SessionRoom room;
    if (!start_room(relay, room, error)) {
        return false;
    }
    const std::vector<uint8_t> packet = patterned(kSmallPacketBytes);
    uint64_t sent = 0;
    const uint64_t before = room.events_of(3).packets;
    const auto start = Clock::now();
    // Sends bursts of up to 64 unreliable packets on mode 0 between polls; a full queue ends the
    // burst early and is not an error.
    for (uint64_t spin = 0; seconds_since(start) < seconds; ++spin) {
        for (int i = 0; i < kSendBurst; ++i) {
            const SendPacketResult result = room.player(2).send_packet(3, packet, 0);
            if (result == SendPacketResult::queue_full) {
                break;
            }
            if (result != SendPacketResult::ok) {
                error = "send_packet failed: " + room.player(2).last_error();
                return false;
            }
            ++sent;
        }
        room.player(2).poll();
        room.player(3).poll();
        if (spin % kHostPollEvery == 0) {
            room.player(1).poll();
        }
    }
    // The rate counts only what arrived inside the timed window; the loss below also counts
    // packets that arrived during the drain.
    const uint64_t in_time = room.events_of(3).packets - before;
    const auto drain = Clock::now();
    // The host is not polled while draining, only sender and receiver.
    while (seconds_since(drain) < kDrainSeconds) {
        room.player(2).poll();
        room.player(3).poll();
    }
    if (room.failed(error)) {
        return false;
    }
    const uint64_t delivered = room.events_of(3).packets - before;
    rate.delivered_per_s = static_cast<double>(in_time) / seconds;
    rate.datagrams_per_s = rate.delivered_per_s;  // one packet per datagram
    rate.loss_percent = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - delivered) / static_cast<double>(sent);
    return true;
}

bool session_poll_cost(PollCost& cost, std::string& error) {
    Relay relay;
    SessionRoom room;
    if (!start_room(relay, room, error)) {
        return false;
    }
    // Let the room's own traffic (the announcement, keepalives) settle.
    const auto settle = Clock::now();
    while (seconds_since(settle) < 0.1) {
        room.poll_all();
    }
    network::MultiplayerSession& receiver = room.player(3);
    const auto idle = Clock::now();
    // Times polls of a receiver with nothing to read, averaged over 200000 calls.
    for (int i = 0; i < kIdlePolls; ++i) {
        receiver.poll();
    }
    cost.idle_ns = seconds_since(idle) * 1e9 / kIdlePolls;
    const auto stats = Clock::now();
    uint64_t sent = 0;
    for (int i = 0; i < kIdlePolls; ++i) {
        // Reads one counter from stats() per call, which gives the cost of a stats call.
        sent += receiver.stats().modes[2].packets_sent;
    }
    cost.stats_ns = seconds_since(stats) * 1e9 / kIdlePolls;
    if (sent != 0) {  // nothing was sent; the sum keeps the calls from being left out
        error = "the idle receiver counted packets it never sent";
        return false;
    }

    // Fails if any player reported an error during the measurements.
    return !room.failed(error);
}

bool session_unreliable_flush(double& ns, std::string& error) {
    Relay relay;
    SessionRoom room;
    if (!start_room(relay, room, error)) {
        return false;
    }
    const auto settle = Clock::now();
    while (seconds_since(settle) < 0.1) {
        room.poll_all();
    }
    const std::vector<uint8_t> packet = patterned(kSmallPacketBytes);
    network::MultiplayerSession& sender = room.player(2);
    std::vector<double> times;
    for (int run = 0; run < kFlushRuns; ++run) {
        // Each run first queues kFlushedPackets packets, then times only the poll that sends them,
        // in this thread's CPU time.
        for (int i = 0; i < kFlushedPackets; ++i) {
            if (sender.send_packet(3, packet, 0) != SendPacketResult::ok) {
                error = "send_packet failed: " + sender.last_error();
                return false;
            }
        }
        const double cpu_start = thread_cpu_ns();
        sender.poll();
        times.push_back(thread_cpu_ns() - cpu_start);
        // What arrived is taken away, so that no socket fills up.
        const auto drain = Clock::now();
        while (seconds_since(drain) < 0.001) {
            room.player(3).poll();
        }
        if (room.failed(error)) {
            return false;
        }
    }
    // The median of the 200 runs' poll times.
    ns = median(times);
    return true;
}

}  // namespace zeq::bench
