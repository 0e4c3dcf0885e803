// Relay forwarding: player 1 sends 1 KiB direct-route envelopes to slot 2
// through a real zeq-relay over loopback, player 2 polls them out. Both ends
// are the library's TcpTransport, driven from this one thread; at most
// kForwardWindowFrames frames are on their way at any moment. An iteration is
// one frame sent; every frame is received before the benchmark ends (the
// window's last frames after the timed loop). The second variant does the
// same while a scraper asks the relay's /metrics once a second, as a
// Prometheus server would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_frames.h"
#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "relay_process_support.h"
#include "relay_token/relay_token.h"

namespace {

namespace net = zeq::network;
using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<uint8_t>>;

constexpr int kDeadlineMs = 10000;
const std::string kSecret = "bench-relay-secret-0123456789abcdef";

bool connect_player(const zeq::relay::testing::RelayProcess& relay, const std::string& player_id,
                    net::TcpTransport& transport, std::string& error) {
    zeq::relay::RelayTokenClaims claims;
    claims.room_id = "bench-room";
    claims.player_id = player_id;
    claims.roster = {{"player-1", 1}, {"player-2", 2}};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    claims.expires_at_unix_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + 3600000;
    net::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = relay.tcp_port();
    return zeq::relay::mint_relay_token(claims, kSecret, endpoint.token, error) &&
           transport.connect(endpoint, nullptr, error);
}

// Player 1 and player 2 of one room, and what player 2 has received so far.
struct Pair {
    net::TcpTransport sender;
    net::TcpTransport receiver;
    Frames inbox;
    Frames sender_inbox;
    uint64_t received = 0;
    size_t frame_bytes = 0;
    std::vector<uint8_t> last;
    std::string error;

    // One poll of each end; false when either failed or a frame was not the
    // size that was sent.
    bool pump() {
        if (!sender.poll(sender_inbox, error) || !receiver.poll(inbox, error)) {
            return false;
        }
        sender_inbox.clear();
        for (std::vector<uint8_t>& frame : inbox) {
            if (frame.size() != frame_bytes) {
                error = "a forwarded frame changed size";
                return false;
            }
        }
        received += inbox.size();
        if (!inbox.empty()) {
            last.swap(inbox.back());
            inbox.clear();
        }
        return true;
    }

    // Pumps until no more than `in_flight` of `sent` frames are missing.
    bool wait_until(uint64_t sent, uint64_t in_flight) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (sent - received > in_flight) {
            if (!pump()) {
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

// GET /metrics on the loopback `port` once a second until `stop`; counts the
// answers that came back whole.
void scrape_every_second(uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& scrapes) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto next = Clock::now();
    while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                answer.append(buffer, static_cast<size_t>(got));
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (answer.rfind("HTTP/1.1 200 ", 0) == 0) {
            ++scrapes;
        }
        // The scrape schedule, not a wait for the relay.
        next += std::chrono::seconds(1);
        while (!stop && Clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void BM_RelayForward1KiB(benchmark::State& state) {
    const bool scraped = state.range(0) != 0;
    zeq::relay::testing::RelayProcess relay;
    Pair pair;
    std::vector<uint8_t> frame;
    const std::vector<std::string> settings =
        scraped ? std::vector<std::string>{"--metrics-listen", "127.0.0.1:0"} : std::vector<std::string>{};
    if (!relay.start(kSecret, settings, kDeadlineMs, pair.error) ||
        !connect_player(relay, "player-1", pair.sender, pair.error) ||
        !connect_player(relay, "player-2", pair.receiver, pair.error) ||
        !zeq::bench::forward_frame(frame, pair.error)) {
        state.SkipWithError(pair.error.c_str());
        return;
    }
    pair.frame_bytes = frame.size();
    std::atomic<bool> stop_scraping{false};
    std::atomic<int> scrapes{0};
    std::thread scraper;
    if (scraped) {
        scraper = std::thread(scrape_every_second, relay.metrics_port(), std::cref(stop_scraping), std::ref(scrapes));
    }

    uint64_t sent = 0;
    bool ok = true;
    for (auto _ : state) {
        if (!pair.wait_until(sent, zeq::bench::kForwardWindowFrames - 1) ||
            pair.sender.send(frame, pair.error) != net::SendStatus::ok || (++sent, !pair.pump())) {
            ok = false;
            break;
        }
    }
    if (ok) {
        ok = pair.wait_until(sent, 0);
    }
    stop_scraping = true;
    if (scraper.joinable()) {
        scraper.join();
    }
    net::DataPlaneEnvelope envelope;
    if (ok && !net::decode_envelope(pair.last, envelope, pair.error)) {
        ok = false;
    }
    if (ok && (envelope.target_slot != 2 || envelope.payload.size() != zeq::bench::kForwardPayloadBytes)) {
        pair.error = "the forwarded envelope is not the one sent";
        ok = false;
    }
    if (!ok) {
        state.SkipWithError(pair.error.c_str());
        return;
    }
    int exit_code = 0;
    relay.stop(kDeadlineMs, exit_code);

    const double frames = static_cast<double>(state.iterations());
    state.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["MB"] =
        benchmark::Counter(frames * static_cast<double>(frame.size()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["frame_B"] = static_cast<double>(frame.size());
    if (scraped) {
        state.counters["scrapes"] = static_cast<double>(scrapes.load());
    }
}

}  // namespace

// Argument 0: no scraper; 1: /metrics asked once a second.
BENCHMARK(BM_RelayForward1KiB)->Arg(0)->Arg(1)->ArgName("scraped")->UseRealTime()->MinTime(3.0);
