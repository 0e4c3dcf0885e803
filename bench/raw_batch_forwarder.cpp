// zeq-raw-batch-forwarder: the benchmarks' second reference for the relay's
// datagrams, the machine's limit rather than a naive peer. It forwards UDP
// datagrams between pairs of senders (paired in the order their first
// datagram arrives, as zeq-raw-forwarder does) and batches its system calls
// the way zeq-relay does: recvmmsg in, sendmmsg out, runs for one address
// as one segmented message. It does nothing else: no rooms, sessions,
// envelopes or limits, and no TCP.
//
//   zeq-raw-batch-forwarder    prints "raw-batch-forwarder: listening udp=ADDR:PORT"
//                              and serves until killed

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "relay/posix_datagram_batch.h"

namespace {

using zeq::relay::DatagramReceiveBatch;
using zeq::relay::DatagramSendBatch;

constexpr size_t kReceiveBatch = 64;
constexpr size_t kDatagramsPerWake = 256;

uint64_t key_of(const sockaddr_in& address) { return (uint64_t{address.sin_addr.s_addr} << 16) | address.sin_port; }

}  // namespace

int main() {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bound_length = sizeof bound;
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
        std::fprintf(stderr, "raw-batch-forwarder: cannot bind: %s\n", std::strerror(errno));
        return 1;
    }
    const int buffer_bytes = 4 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    std::printf("raw-batch-forwarder: listening udp=127.0.0.1:%u\n", ntohs(bound.sin_port));
    std::fflush(stdout);

    std::unordered_map<uint64_t, sockaddr_storage> partner_of;
    bool waiting = false;  // a sender whose partner has not spoken yet
    sockaddr_in first{};
    DatagramReceiveBatch in(kReceiveBatch, 65536);
    DatagramSendBatch out;
    for (;;) {
        pollfd watched{udp, static_cast<short>(out.empty() ? POLLIN : POLLIN | POLLOUT), 0};
        if (::poll(&watched, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if ((watched.revents & POLLOUT) != 0) {
            out.flush(udp);
        }
        if ((watched.revents & POLLIN) == 0) {
            continue;
        }
        for (size_t taken = 0; taken < kDatagramsPerWake;) {
            size_t received = 0;
            if (!in.receive(udp, received) || received == 0) {
                break;
            }
            taken += received;
            for (size_t index = 0; index < received; ++index) {
                if (in.oversized(index) || in.from_length(index) != sizeof(sockaddr_in)) {
                    continue;
                }
                sockaddr_in from{};
                std::memcpy(&from, &in.from(index), sizeof from);
                auto partner = partner_of.find(key_of(from));
                if (partner == partner_of.end()) {
                    if (!waiting) {
                        waiting = true;
                        first = from;
                        continue;
                    }
                    waiting = false;
                    sockaddr_storage a{};
                    sockaddr_storage b{};
                    std::memcpy(&a, &first, sizeof first);
                    std::memcpy(&b, &from, sizeof from);
                    partner_of[key_of(first)] = b;
                    partner = partner_of.emplace(key_of(from), a).first;
                }
                const size_t size = in.size(index);
                if (!out.empty() && out.queued() >= DatagramSendBatch::kMessagesPerCall) {
                    out.flush(udp);
                }
                std::memcpy(out.append(partner->second, sizeof(sockaddr_in), size), in.data(index), size);
            }
            if (received < kReceiveBatch) {
                break;
            }
        }
        out.flush(udp);
    }
}
