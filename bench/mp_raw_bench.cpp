// The plain-socket references: the same traffic through zeq-raw-forwarder
// (no rooms, tokens, envelopes or peer packets), and the floor of a poll.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"
#include "mp_raw_socket.h"

namespace zeq::bench {
namespace {

constexpr double kDeadlineSeconds = 30;
constexpr int kSendBurst = 64;
constexpr double kDrainSeconds = 0.2;
constexpr int kIdlePolls = 200000;
constexpr int kFlushRuns = 200;

// Reads every datagram waiting; the count.
uint64_t drain_datagrams(int fd, std::vector<uint8_t>& buffer) {
    uint64_t count = 0;
    while (::recv(fd, buffer.data(), buffer.size(), 0) >= 0) {
        ++count;
    }
    return count;
}

}  // namespace

bool raw_tcp_throughput(double& mb_per_s, std::string& error) {
    Forwarder forwarder;
    Socket sender;
    Socket receiver;
    if (!forwarder.start(error) || !connect_tcp(forwarder.tcp_port, sender, error) ||
        !connect_tcp(forwarder.tcp_port, receiver, error)) {
        return false;
    }
    const std::vector<uint8_t> stream = framed_stream(kBigPacketBytes, kBigFrameBytes);
    FrameCounter counter;
    std::vector<double> rates;
    for (int run = -big_packet_warmup(); run < big_packet_runs(); ++run) {
        const uint64_t target = counter.bytes + kBigPacketBytes;
        size_t offset = 0;
        const auto start = Clock::now();
        while (counter.bytes < target) {
            if (!write_some(sender.fd, stream, offset) || !counter.read(receiver.fd)) {
                error = "the forwarder's connection failed";
                return false;
            }
            if (seconds_since(start) > kDeadlineSeconds) {
                error = "16 MiB did not come through the forwarder in time";
                return false;
            }
        }
        if (run < 0) {
            continue;  // warming up
        }
        rates.push_back(static_cast<double>(kBigPacketBytes) / 1e6 / seconds_since(start));
        std::fprintf(stderr, "  run %d: %.1f MB/s\n", run + 1, rates.back());
    }
    mb_per_s = median(rates);
    return true;
}

bool raw_udp_rate(double seconds, UnreliableRate& rate, std::string& error) {
    Forwarder forwarder;
    Socket sender;
    Socket receiver;
    if (!forwarder.start(error) || !connect_udp(forwarder.udp_port, sender, error) ||
        !connect_udp(forwarder.udp_port, receiver, error)) {
        return false;
    }
    std::vector<uint8_t> buffer(65536);
    // The forwarder pairs the two in the order they first speak.
    const uint8_t hello = 0;
    ::send(sender.fd, &hello, 1, 0);
    ::usleep(20000);
    ::send(receiver.fd, &hello, 1, 0);
    const auto paired = Clock::now();
    while (drain_datagrams(sender.fd, buffer) == 0) {
        if (seconds_since(paired) > 5) {
            error = "the forwarder did not pair the two datagram clients";
            return false;
        }
    }
    const std::vector<uint8_t> packet(kSmallPacketBytes, 0x5A);
    uint64_t sent = 0;
    uint64_t received = 0;
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        for (int i = 0; i < kSendBurst; ++i) {
            if (::send(sender.fd, packet.data(), packet.size(), 0) < 0) {
                break;
            }
            ++sent;
        }
        received += drain_datagrams(receiver.fd, buffer);
    }
    const uint64_t in_time = received;
    const auto drain = Clock::now();
    while (seconds_since(drain) < kDrainSeconds) {
        received += drain_datagrams(receiver.fd, buffer);
    }
    rate.delivered_per_s = static_cast<double>(in_time) / seconds;
    rate.datagrams_per_s = rate.delivered_per_s;
    rate.loss_percent = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
    return true;
}

bool raw_poll_cost(PollCost& cost, std::string& error) {
    Socket writer;
    Socket reader;
    Socket datagrams;
    if (!tcp_pair(writer, reader, error)) {
        return false;
    }
    // Any UDP socket with nothing waiting will do: nothing answers from port 9.
    if (!connect_udp(9, datagrams, error)) {
        return false;
    }
    std::vector<uint8_t> buffer(65536);
    const auto idle = Clock::now();
    for (int i = 0; i < kIdlePolls; ++i) {
        ::recv(reader.fd, buffer.data(), buffer.size(), 0);
        ::recv(datagrams.fd, buffer.data(), buffer.size(), 0);
    }
    cost.idle_ns = seconds_since(idle) * 1e9 / kIdlePolls;

    return true;
}

bool raw_unreliable_sends(double& ns, std::string& error) {
    // To a zeq-relay as well, which wakes up for them as it does for ours
    // (and reads and ignores them: they are not its datagrams), so that both
    // senders pay for the same receiver.
    Relay relay;
    Socket sender;
    if (!relay.start(error) || !connect_udp(relay.udp_port, sender, error)) {
        return false;
    }
    // A 100 B packet in a datagram of ours: 8-byte prefix, 16-byte session id,
    // 9-byte envelope header and 33-byte peer packet header.
    const std::vector<uint8_t> datagram(kSmallPacketBytes + 66, 0x5A);
    std::vector<double> times;
    for (int run = 0; run < kFlushRuns; ++run) {
        const double cpu_start = thread_cpu_ns();
        for (int i = 0; i < kFlushedPackets; ++i) {
            ::send(sender.fd, datagram.data(), datagram.size(), 0);
        }
        times.push_back(thread_cpu_ns() - cpu_start);
        // Time for the relay to take them, as the session's figure gives it.
        const auto pause = Clock::now();
        while (seconds_since(pause) < 0.001) {
        }
    }
    ns = median(times);
    return true;
}

}  // namespace zeq::bench
