// The real zeq-relay as an operator runs it: its metrics endpoint (scraped
// by Debian's prometheus server and checked by promtool), what the endpoint
// does with broken, huge and stalled requests while a match goes on, and the
// drain a stop request starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/data_plane_envelope.h"
#include "network/tcp_transport.h"
#include "network/udp_transport.h"
#include "relay_process_support.h"
#include "relay_token/relay_token.h"

namespace zeq::relay::testing {
namespace {

namespace net = zeq::network;
using Frames = std::vector<std::vector<uint8_t>>;
using Clock = std::chrono::steady_clock;

constexpr int kDeadlineMs = 10000;
const std::string kSecret = "operations-test-secret-0123456789abcdef";

// Uses the wall clock rather than the steady one because token expiry is a Unix time in
// milliseconds; each token below expires 600000 ms, ten minutes, after this reading.
uint64_t unix_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Builds an envelope routed to the whole room, so no target slot is set and in a two-player room
// the other player is the only recipient. The payload is the text's bytes. An encoding failure is
// recorded through EXPECT_TRUE rather than ASSERT, because this helper returns a value and cannot
// use fatal assertions.
std::vector<uint8_t> broadcast(uint8_t source, const std::string& text) {
    net::DataPlaneEnvelope record;
    record.message_kind = net::kMessageKindP2p;
    record.p2p_metadata = net::kP2pMetadataKtpv;
    record.route_kind = net::kRouteBroadcast;
    record.source_slot = source;
    record.payload.assign(text.begin(), text.end());
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(net::encode_envelope(record, bytes, error)) << error;
    return bytes;
}

// ---- a plain HTTP client ------------------------------------------------------------

int connect_loopback(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by the shells that run() starts
    // through std::system.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() leaves fd at -1, and that -1 is returned as is. A failed connect closes
    // the socket and also returns -1, so callers test only for a negative value.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or the deadline passes; false on the latter.
bool read_to_end(int fd, std::string& out, int timeout_ms) {
    // The deadline is fixed once, so timeout_ms bounds the whole read across many recv calls
    // rather than each call.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        // Polls for only the time that is left. A timeout or a poll error ends the read as a
        // failure, keeping whatever bytes were already appended to out.
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed in order. A recv error is treated as the end too, so true
        // only means the reading stopped before the deadline.
        if (got <= 0) {
            return true;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
}

// Sends `request` as it is and returns the whole answer ("" when none).
std::string http_exchange(uint16_t port, const std::string& request, int timeout_ms = kDeadlineMs) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return "";
    }
    std::string answer;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process. A partial send skips reading, and the answer stays "".
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        read_to_end(fd, answer, timeout_ms);
    }
    ::close(fd);
    return answer;
}

std::string get(uint16_t port, const std::string& path) {
    // No Connection header is sent, so the answer is complete only when the endpoint closes the
    // socket: read_to_end stops at close or at kDeadlineMs.
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

int status_of(const std::string& answer) {
    // The status digits start at offset 9. In "HTTP/1.1 404 Not Found", offset 8 is the space and
    // atoi reads 404. Twelve characters are required so that three digits can be there; anything
    // shorter or not starting with "HTTP/1." gives 0.
    return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string body_of(const std::string& answer) {
    // The body starts after the first blank line. An answer with no complete head yields "".
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The value of one sample line ("name{labels} value") in a metrics text; -1 when absent.
double sample(const std::string& text, const std::string& series) {
    // The leading newline and the trailing space match only a whole series at the start of a line,
    // so "zeq_relay_rooms" is not found inside a longer name. The value starts after newline, name
    // and space, hence the +2. For example, "\nzeq_relay_rooms 1" gives 1.
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + series.size() + 2);
}

// A free loopback TCP port for a program that takes a fixed one.
uint16_t free_port() {
    // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket
    // is then closed so that another program can bind the number. Any failure returns 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

std::string make_temp_dir() {
    // Uses TMPDIR when it is set. mkdtemp overwrites the XXXXXX in place, so pattern becomes the
    // created path, or "" is returned on failure.
    std::string pattern =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/zeq-relay-ops.XXXXXX";
    return ::mkdtemp(&pattern[0]) != nullptr ? pattern : "";
}

// Runs a shell command line built only from the test's own paths; its exit status.
int run(const std::string& command) {
    // std::system returns a wait status. Only a normal exit gives its code; a death by signal, or
    // a shell that could not run, gives -1.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- players -------------------------------------------------------------------------

struct Player {
    uint8_t slot = 0;
    net::TcpTransport tcp;
    net::UdpTransport udp;
    // Frames that poll receives accumulate here and are never cleared, so waits compare sizes
    // against a count taken earlier.
    Frames tcp_in;
    Frames udp_in;
    std::string error;

    // Only connected transports are polled, so a player without UDP, or one whose channel has
    // failed, is skipped. Poll errors land in error and are left to callers, who judge by received
    // counts or transport state.
    void pump() {
        if (tcp.state() == net::TransportState::connected) {
            tcp.poll(tcp_in, error);
        }
        if (udp.state() == net::TransportState::connected) {
            udp.poll(udp_in, error);
        }
    }
};

class RelayOperationsTest : public ::testing::Test {
protected:
    // Drain tests wait for the relay to exit on their own, so it is stopped here only when it is
    // still running. The log check that follows runs in every case.
    void TearDown() override {
        if (relay_.running()) {
            int exit_code = -1;
            EXPECT_TRUE(relay_.stop(kDeadlineMs, exit_code));
        }
        EXPECT_EQ(relay_.log().find(kSecret), std::string::npos);
    }

    void start(std::vector<std::string> extra = {}) {
        // Port 0 lets the OS pick the metrics port. metrics_port() reports the chosen one, and the
        // assertion below requires it to be known.
        extra.insert(extra.end(), {"--metrics-listen", "127.0.0.1:0"});
        std::string error;
        // A fatal assertion here only returns from start(), so every test checks HasFatalFailure()
        // right after calling it.
        ASSERT_TRUE(relay_.start(kSecret, extra, kDeadlineMs, error)) << error;
        ASSERT_NE(relay_.metrics_port(), 0);
    }

    // A player of `room` (roster: slot 1 "<room>-1", slot 2 "<room>-2")
    // over TCP and, with `udp`, over UDP too; null when TCP is refused, with
    // the reason in `refusal`.
    std::unique_ptr<Player> join(const std::string& room, uint8_t slot, bool udp, std::string* refusal = nullptr) {
        RelayTokenClaims claims;
        claims.room_id = room;
        claims.player_id = room + "-" + std::to_string(slot);
        // Every room has the same two-slot roster, so slot 1 and slot 2 are the only players a
        // token can name.
        claims.roster = {{room + "-1", 1}, {room + "-2", 2}};
        claims.expires_at_unix_ms = unix_ms() + 600000;
        std::string token;
        std::string error;
        EXPECT_TRUE(mint_relay_token(claims, kSecret, token, error)) << error;
        auto player = std::make_unique<Player>();
        player->slot = slot;
        net::TransportEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay_.tcp_port();
        endpoint.token = token;
        if (!player->tcp.connect(endpoint, nullptr, error)) {
            // With a refusal pointer, the error is handed back without failing the test, for tests
            // that expect the relay to turn a player away.
            if (refusal != nullptr) {
                *refusal = error;
            } else {
                ADD_FAILURE() << error << "\n" << relay_.log();
            }
            return nullptr;
        }
        if (udp) {
            // The UDP channel reuses the same token. It adds a 1200-byte payload limit and
            // envelope version 1.
            endpoint.port = relay_.udp_port();
            endpoint.payload_max_bytes = 1200;
            endpoint.envelope_version = 1;
            EXPECT_TRUE(player->udp.connect(endpoint, nullptr, error)) << error;
        }
        return player;
    }

    // `from` sends one frame to the rest of its room over TCP (and, with
    // `udp`, one datagram); true once `to` has both.
    bool exchange_frames(Player& from, Player& to, const std::string& text, bool udp) {
        const std::vector<uint8_t> frame = broadcast(from.slot, text);
        std::string error;
        if (from.tcp.send(frame, error) != net::SendStatus::ok ||
            (udp && from.udp.send(frame, error) != net::SendStatus::ok)) {
            ADD_FAILURE() << error;
            return false;
        }
        // Counts are taken before any pumping. Frames enter tcp_in only when polled, so a later
        // increase can only come from this exchange.
        const size_t tcp_before = to.tcp_in.size();
        const size_t udp_before = to.udp_in.size();
        // Both players are pumped, so the sender's own socket is serviced while waiting for the
        // recipient.
        return pump_until({&from, &to},
                          [&] { return to.tcp_in.size() > tcp_before && (!udp || to.udp_in.size() > udp_before); });
    }

    RelayProcess relay_;
};

// ---- metrics -------------------------------------------------------------------------

TEST_F(RelayOperationsTest, AShortMatchShowsInTheMetricsThatPromtoolAndPrometheusRead) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto host = join("arena", 1, true);
    auto guest = join("arena", 2, true);
    ASSERT_TRUE(host && guest);
    // A malformed token must be refused, which the metrics below count once as a bad_token
    // rejection on TCP.
    net::TcpTransport forged;
    net::TransportEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = relay_.tcp_port();
    endpoint.token = "not.a.token";
    std::string error;
    EXPECT_FALSE(forged.connect(endpoint, nullptr, error));
    // Five rounds in two directions make 10 broadcasts, each sent as a TCP frame and a UDP
    // datagram with one recipient.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(exchange_frames(*host, *guest, "ping-" + std::to_string(i), true)) << relay_.log();
        ASSERT_TRUE(exchange_frames(*guest, *host, "pong-" + std::to_string(i), true)) << relay_.log();
    }

    const std::string answer = get(relay_.metrics_port(), "/metrics");
    ASSERT_EQ(status_of(answer), 200) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    const std::string text = body_of(answer);
    EXPECT_EQ(sample(text, "zeq_relay_rooms"), 1);
    EXPECT_EQ(sample(text, "zeq_relay_players"), 2);
    EXPECT_EQ(sample(text, "zeq_relay_ready"), 1);
    EXPECT_EQ(sample(text, "zeq_relay_handshakes_accepted_total{channel=\"tcp\"}"), 2);
    EXPECT_EQ(sample(text, "zeq_relay_handshakes_accepted_total{channel=\"udp\"}"), 2);
    EXPECT_EQ(sample(text, "zeq_relay_handshakes_rejected_total{channel=\"tcp\",reason=\"bad_token\"}"), 1);
    // Each of the 10 broadcasts has one recipient.
    EXPECT_EQ(sample(text, "zeq_relay_frames_received_total"), 10);
    EXPECT_EQ(sample(text, "zeq_relay_frames_sent_total"), 10);
    EXPECT_EQ(sample(text, "zeq_relay_datagrams_sent_total"), 10);
    // Each of the 10 frames carries at least the 4 bytes "ping" or "pong" of payload, so the TCP
    // byte count must exceed 40.
    EXPECT_GT(sample(text, "zeq_relay_sent_bytes_total{channel=\"tcp\"}"), 10 * 4);
    EXPECT_EQ(sample(text, "zeq_relay_migrations_total"), 0);
    EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
    EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);

    // promtool reads the exposition as Prometheus does and lints it.
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/metrics.txt") << text;
    EXPECT_EQ(run("promtool check metrics < " + dir + "/metrics.txt > " + dir + "/promtool.out 2>&1"), 0)
        << "promtool:\n"
        << std::ifstream(dir + "/promtool.out").rdbuf();

    // The real server scrapes it every second; its query API must return
    // the match's figures.
    const uint16_t web_port = free_port();
    // Both scrape interval and timeout are 1 s, so the server samples quickly enough for the
    // 60-second wait below.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                           << "scrape_configs:\n  - job_name: zeq-relay\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << relay_.metrics_port() << "']\n";
    // The trailing & backgrounds the server, and $! saves its pid so the test can signal it later.
    // run() returns once the shell has started it.
    const std::string prometheus = "prometheus --config.file=" + dir + "/prometheus.yml --storage.tsdb.path=" + dir +
                                   "/data --web.listen-address=127.0.0.1:" + std::to_string(web_port) + " > " + dir +
                                   "/prometheus.log 2>&1 & echo $! > " + dir + "/prometheus.pid";
    ASSERT_EQ(run(prometheus), 0);
    int prometheus_pid = 0;
    std::ifstream(dir + "/prometheus.pid") >> prometheus_pid;
    ASSERT_GT(prometheus_pid, 0);
    const auto query = [&](const std::string& expression) {
        return body_of(get(web_port, "/api/v1/query?query=" + expression));
    };
    std::string frames;
    std::string rooms;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        frames = query("zeq_relay_frames_received_total");
        rooms = query("zeq_relay_rooms");
        // The query API returns each value as a JSON string that closes its value array, so "10"]
        // marks a result equal to 10.
        if (frames.find("\"10\"]") != std::string::npos && rooms.find("\"1\"]") != std::string::npos) {
            break;
        }
        // The server scrapes on its own clock; look again a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string up = query("up");
    ::kill(prometheus_pid, SIGTERM);
    EXPECT_NE(frames.find("\"job\":\"zeq-relay\""), std::string::npos) << frames;
    EXPECT_NE(frames.find("\"10\"]"), std::string::npos) << frames << "\n"
                                                         << std::ifstream(dir + "/prometheus.log").rdbuf();
    EXPECT_NE(rooms.find("\"1\"]"), std::string::npos) << rooms;
    EXPECT_NE(up.find("\"1\"]"), std::string::npos) << up;
    // Probes with signal 0 for up to 200 × 50 ms = 10 s until the server has exited, so that it is
    // no longer using the directory when it is removed.
    for (int i = 0; i < 200 && ::kill(prometheus_pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run("rm -rf " + dir);
}

TEST_F(RelayOperationsTest, BrokenHugeAndStalledRequestsGetErrorsWhileTheMatchGoesOn) {
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto host = join("arena", 1, false);
    auto guest = join("arena", 2, false);
    ASSERT_TRUE(host && guest);
    const uint16_t port = relay_.metrics_port();

    // Requests that stall mid-head take up every exchange the endpoint allows.
    std::vector<int> stalled;
    // Each connection sends a partial request line with no line end, so none of them ever
    // completes a request head.
    for (int i = 0; i < 20; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET /metr", 9, MSG_NOSIGNAL), 9);
        stalled.push_back(fd);
    }
    // Forwarding does not wait for them.
    ASSERT_TRUE(exchange_frames(*host, *guest, "while stalled", false)) << relay_.log();

    // Every stalled exchange is closed by its deadline, without an answer.
    for (const int fd : stalled) {
        std::string answer;
        EXPECT_TRUE(read_to_end(fd, answer, kDeadlineMs));
        EXPECT_EQ(answer, "");
        ::close(fd);
    }

    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Every malformed request must get its own status: 400 for a bad request line, 431 for a head
    // of 1 MiB with no end, 405 for POST, 404 for an unknown path. /healthz must still answer 200
    // over HTTP/1.0.
    const std::vector<Case> cases = {
        {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
        {"bare line feeds", "GET /metrics HTTP/1.1\n\n", 400},
        {"huge head", "GET /metrics HTTP/1.1\r\nX: " + std::string(1 << 20, 'a'), 431},
        {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 405},
        {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", 404},
        {"health", "GET /healthz HTTP/1.0\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(http_exchange(port, c.request)), c.status);
        // After each request, a frame exchange shows that forwarding still works.
        ASSERT_TRUE(exchange_frames(*guest, *host, std::string("after ") + c.name, false)) << relay_.log();
    }
}

// ---- drain ---------------------------------------------------------------------------

TEST_F(RelayOperationsTest, ADrainKeepsTheRunningMatchRefusesNewRoomsAndEndsWithIt) {
    // The 30-second drain is far longer than this test needs, so a quick exit can only come from
    // the match ending.
    start({"--drain-seconds", "30"});
    ASSERT_FALSE(HasFatalFailure());
    auto host = join("running", 1, true);
    auto guest = join("running", 2, true);
    ASSERT_TRUE(host && guest);
    ASSERT_TRUE(exchange_frames(*host, *guest, "before", true));

    const auto stop_requested = Clock::now();
    relay_.signal(SIGTERM);
    // Waits for the log line so that the readiness checks run only after the drain has begun.
    ASSERT_TRUE(relay_.wait_for_log("draining: 1 room(s) with 2 player(s)", kDeadlineMs)) << relay_.log();
    // While draining, /readyz reports 503 to stop new traffic, and /healthz stays 200 because the
    // process is still alive.
    EXPECT_EQ(status_of(get(relay_.metrics_port(), "/readyz")), 503);
    EXPECT_EQ(status_of(get(relay_.metrics_port(), "/healthz")), 200);

    // A new room is refused; the running one plays on undisturbed, both ways
    // and on both channels.
    std::string refusal;
    EXPECT_EQ(join("late", 1, false, &refusal), nullptr);
    EXPECT_EQ(refusal, "TCP transport authentication was rejected");
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(exchange_frames(*host, *guest, "during-" + std::to_string(i), true)) << relay_.log();
        ASSERT_TRUE(exchange_frames(*guest, *host, "reply-" + std::to_string(i), true)) << relay_.log();
    }
    EXPECT_EQ(host->tcp.state(), net::TransportState::connected);
    EXPECT_EQ(guest->tcp.state(), net::TransportState::connected);
    const std::string metrics = body_of(get(relay_.metrics_port(), "/metrics"));
    EXPECT_EQ(sample(metrics, "zeq_relay_draining"), 1);
    EXPECT_EQ(sample(metrics, "zeq_relay_handshakes_rejected_total{channel=\"tcp\",reason=\"draining\"}"), 1);

    // The match ends: the relay follows at once, with exit code 0.
    host.reset();
    guest.reset();
    int exit_code = -1;
    ASSERT_TRUE(relay_.wait_exit(kDeadlineMs, exit_code)) << relay_.log();
    EXPECT_EQ(exit_code, 0);
    EXPECT_NE(relay_.log().find("drained: every room has ended"), std::string::npos) << relay_.log();
    const auto drained_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_requested).count();
    std::cout << "[drain] SIGTERM to exit with one match of two players: " << drained_ms << " ms\n";
}

TEST_F(RelayOperationsTest, TheDrainTimeEndsRoomsThatDoNotEnd) {
    // With a one-second drain and players who never leave, only the drain timeout can make the
    // relay exit.
    start({"--drain-seconds", "1"});
    ASSERT_FALSE(HasFatalFailure());
    auto host = join("endless", 1, false);
    auto guest = join("endless", 2, false);
    ASSERT_TRUE(host && guest);
    relay_.signal(SIGTERM);
    int exit_code = -1;
    ASSERT_TRUE(relay_.wait_exit(kDeadlineMs, exit_code)) << relay_.log();
    EXPECT_EQ(exit_code, 0);
    EXPECT_NE(relay_.log().find("drain time is over: closing 1 room(s)"), std::string::npos) << relay_.log();
    // The closing of the rooms must reach the clients, so both TCP transports must end in the
    // failed state.
    ASSERT_TRUE(pump_until({host.get(), guest.get()}, [&] {
        return host->tcp.state() == net::TransportState::failed && guest->tcp.state() == net::TransportState::failed;
    }));
}

struct StopCase {
    const char* name;
    // The signal list is sent in order, and the relay must exit after the last one.
    std::vector<int> signals;  // all but the last come while draining
};

class RelayStopTest : public RelayOperationsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RelayStopTest, StopsAtOnceWithARoomStillRunning) {
    // A 600-second drain lets the test tell a stop apart from a drain: an exit within kDeadlineMs
    // cannot come from the timer.
    start({"--drain-seconds", "600"});
    ASSERT_FALSE(HasFatalFailure());
    auto host = join("held", 1, false);
    ASSERT_TRUE(host);
    const std::vector<int>& signals = GetParam().signals;
    for (size_t i = 0; i + 1 < signals.size(); ++i) {
        relay_.signal(signals[i]);
        ASSERT_TRUE(relay_.wait_for_log("draining:", kDeadlineMs)) << relay_.log();
    }
    relay_.signal(signals.back());
    int exit_code = -1;
    ASSERT_TRUE(relay_.wait_exit(kDeadlineMs, exit_code)) << relay_.log();
    EXPECT_EQ(exit_code, 0);
    // No "drained" line shows that the relay stopped with the room still running, not because
    // every room had ended.
    EXPECT_EQ(relay_.log().find("drained"), std::string::npos) << relay_.log();
    ASSERT_TRUE(pump_until({host.get()}, [&] { return host->tcp.state() == net::TransportState::failed; }));
}

// Each case's name becomes the suffix of the generated test's name.
INSTANTIATE_TEST_SUITE_P(Signals, RelayStopTest,
                         ::testing::Values(StopCase{"sigint", {SIGINT}}, StopCase{"second_sigterm", {SIGTERM, SIGTERM}},
                                           StopCase{"sigint_while_draining", {SIGTERM, SIGINT}}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeq::relay::testing
