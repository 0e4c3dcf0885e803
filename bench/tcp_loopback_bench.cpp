// The machine's reference: the same 1 KiB length-prefixed frames moved over
// one loopback TCP connection between two plain sockets, no relay and no
// transport library in between. Same shape as the relay benchmark: one
// thread, both ends, at most kForwardWindowFrames frames on their way, one
// iteration per frame sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

// The deadline is fresh on each wait_until call: a wait gives up once 10 s pass without the
// backlog shrinking far enough.
constexpr int kDeadlineMs = 10000;
// read_available keeps at least this much free space past `used` before each recv, so one recv can
// take up to 64 KiB.
constexpr size_t kReadChunkBytes = 65536;

// Owns one descriptor and closes it when it goes out of scope; -1 means it holds nothing.
struct Fd {
    int value = -1;
    ~Fd() {
        if (value >= 0) {
            ::close(value);
        }
    }
};

// A connected pair over 127.0.0.1 with Nagle off on both ends (as the
// transport and the relay have it); the reading end is non-blocking.
bool open_pair(Fd& writer, Fd& reader, std::string& error) {
    // The listener is closed when open_pair returns, so only the connected writer and the accepted
    // reader stay open.
    Fd listener;
    listener.value = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind picks a free port; getsockname then writes that port back into
    // address, and connect uses it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (listener.value < 0 || ::bind(listener.value, generic, sizeof address) != 0 ||
        ::listen(listener.value, 1) != 0 || ::getsockname(listener.value, generic, &length) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    // Connecting before accept works because listen already queues the finished handshake for
    // accept to take.
    writer.value = ::socket(AF_INET, SOCK_STREAM, 0);
    if (writer.value < 0 || ::connect(writer.value, generic, sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    reader.value = ::accept(listener.value, nullptr, nullptr);
    const int on = 1;
    if (reader.value < 0 || ::setsockopt(writer.value, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::setsockopt(reader.value, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::fcntl(reader.value, F_SETFL, ::fcntl(reader.value, F_GETFL) | O_NONBLOCK) != 0) {
        error = std::string("accept: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The reading end: takes what has arrived and counts the complete frames.
struct FrameReader {
    int fd = -1;
    std::vector<uint8_t> buffer;
    size_t used = 0;
    uint64_t received = 0;
    std::string error;

    bool read_available() {
        for (;;) {
            // The buffer only grows, so after the first frames it stops reallocating.
            if (buffer.size() - used < kReadChunkBytes) {
                buffer.resize(used + kReadChunkBytes);
            }
            const ssize_t got = ::recv(fd, buffer.data() + used, buffer.size() - used, 0);
            if (got > 0) {
                used += static_cast<size_t>(got);
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // A got of 0 means the writer closed. Any other error ends the read as well.
            error = "the loopback connection closed or failed";
            return false;
        }
        // Frames carry a 4-byte big-endian length. For example, the bytes 00 00 04 00 give 1024,
        // so the frame is complete once 1028 bytes from offset have arrived.
        size_t offset = 0;
        while (used - offset >= 4) {
            const uint8_t* at = buffer.data() + offset;
            const size_t length = (size_t{at[0]} << 24) | (size_t{at[1]} << 16) | (size_t{at[2]} << 8) | size_t{at[3]};
            if (used - offset - 4 < length) {
                break;
            }
            offset += 4 + length;
            ++received;
        }
        // A partial frame left at the end moves to the front so the next recv appends to it.
        std::memmove(buffer.data(), buffer.data() + offset, used - offset);
        used -= offset;
        return true;
    }

    // Reads until at most in_flight frames are still unreceived. Passing the window minus one
    // leaves room for exactly one more send.
    bool wait_until(uint64_t sent, uint64_t in_flight) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
        // Unsigned subtraction is fine here: received counts only complete frames that were sent,
        // so it never passes sent.
        while (sent - received > in_flight) {
            if (!read_available()) {
                return false;
            }
            if (Clock::now() >= deadline) {
                error = "frames stopped arriving";
                return false;
            }
        }
        return true;
    }
};

bool send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send on a closed peer into an EPIPE error instead of a SIGPIPE that
        // would kill the process.
        const ssize_t wrote = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A send that returns 0 bytes counts as a failure, so this loop cannot spin forever.
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void BM_RawTcpLoopback1KiB(benchmark::State& state) {
    Fd writer;
    Fd reader;
    FrameReader in;
    std::vector<uint8_t> envelope;
    // Both setup steps report into in.error, so the skip message names whichever step failed.
    if (!open_pair(writer, reader, in.error) || !zeq::bench::forward_frame(envelope, in.error)) {
        state.SkipWithError(in.error.c_str());
        return;
    }
    in.fd = reader.value;
    // Prefix and frame in one buffer, one send per frame, as the transport queues them.
    const uint32_t size = static_cast<uint32_t>(envelope.size());
    // Big-endian, matching how FrameReader decodes the prefix.
    std::vector<uint8_t> framed = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    framed.insert(framed.end(), envelope.begin(), envelope.end());

    uint64_t sent = 0;
    bool ok = true;
    for (auto _ : state) {
        // The order is: wait for a free slot, send one frame, count it, then drain what has
        // arrived. This keeps the reader's socket buffer from filling.
        if (!in.wait_until(sent, zeq::bench::kForwardWindowFrames - 1) || !send_all(writer.value, framed) ||
            (++sent, !in.read_available())) {
            ok = false;
            break;
        }
    }
    if (!ok || !in.wait_until(sent, 0)) {
        // send_all sets no message, so an empty error here means the send failed.
        state.SkipWithError(in.error.empty() ? "send failed" : in.error.c_str());
        return;
    }
    // Each iteration sent one frame. kIsRate divides these counts by the measured real time.
    const double frames = static_cast<double>(state.iterations());
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["MB"] =
        benchmark::Counter(frames * static_cast<double>(envelope.size()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["frame_B"] = static_cast<double>(envelope.size());
}

}  // namespace

// Real time is measured because much of the work happens in the kernel, outside this thread's CPU
// time.
BENCHMARK(BM_RawTcpLoopback1KiB)->UseRealTime();
