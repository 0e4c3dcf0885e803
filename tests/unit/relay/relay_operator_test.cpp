// What operators see of the relay without a socket: the HTTP requests its
// metrics endpoint accepts and refuses, the answers of /metrics, /healthz
// and /readyz, the metrics text, and the settings that turn them on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/http_request.h"
#include "relay/relay_config.h"
#include "relay/relay_metrics.h"

namespace zeq::relay {
namespace {

// One parse case: the raw bytes, the status expected back, and the method and path the head must
// hold afterwards. Every case that is not complete expects both to stay empty.
struct HeadCase {
    const char* name;
    std::string bytes;
    HttpHeadStatus status;
    const char* method;
    const char* path;
};

// The table covers heads that are complete, still arriving, malformed, or larger than
// kHttpHeadMaxBytes. A query string must be cut from the path. An unknown method such as DELETE
// still parses, because refusing it belongs to answer_metrics_request.
TEST(MetricsHttp, ReadsRequestHeadsAndRefusesBrokenOnes) {
    // The two too_large cases differ. The first never ends its head. The second does end with a
    // blank line, but only past the limit, and it must still be refused rather than read as
    // complete.
    const std::vector<HeadCase> cases = {
        {"get", "GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", HttpHeadStatus::complete, "GET", "/metrics"},
        {"query dropped", "GET /readyz?x=1 HTTP/1.0\r\n\r\n", HttpHeadStatus::complete, "GET", "/readyz"},
        {"head", "HEAD /healthz HTTP/1.1\r\n\r\n", HttpHeadStatus::complete, "HEAD", "/healthz"},
        {"other method reads", "DELETE /metrics HTTP/1.1\r\n\r\n", HttpHeadStatus::complete, "DELETE", "/metrics"},
        {"half a head", "GET /metrics HTTP/1.1\r\nHost:", HttpHeadStatus::incomplete, "", ""},
        {"nothing yet", "", HttpHeadStatus::incomplete, "", ""},
        {"bare line feeds", "GET /metrics HTTP/1.1\n\n", HttpHeadStatus::malformed, "", ""},
        {"no version", "GET /metrics\r\n\r\n", HttpHeadStatus::malformed, "", ""},
        {"unknown version", "GET /metrics HTTP/2.0\r\n\r\n", HttpHeadStatus::malformed, "", ""},
        {"absolute target", "GET http://x/metrics HTTP/1.1\r\n\r\n", HttpHeadStatus::malformed, "", ""},
        {"extra word", "GET /metrics HTTP/1.1 x\r\n\r\n", HttpHeadStatus::malformed, "", ""},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HttpHeadStatus::malformed, "", ""},
        {"control byte in header", std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"), HttpHeadStatus::malformed, "",
         ""},
        {"binary", std::string("\x16\x03\x01\x00\xa5\x01\r\n\r\n", 10), HttpHeadStatus::malformed, "", ""},
        {"head too large", "GET /metrics HTTP/1.1\r\nX: " + std::string(kHttpHeadMaxBytes, 'a'),
         HttpHeadStatus::too_large, "", ""},
        {"end beyond the limit", "GET / HTTP/1.1\r\nX: " + std::string(kHttpHeadMaxBytes, 'a') + "\r\n\r\n",
         HttpHeadStatus::too_large, "", ""},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh head for each case, so an empty method and path on a refused case show the
        // parser wrote nothing, not leftovers from the case before.
        HttpRequestHead head;
        EXPECT_EQ(parse_http_request_head(c.bytes.data(), c.bytes.size(), head), c.status);
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.path, c.path);
    }
}

// Each case is checked by status and by how the body starts. The ready flag changes only the
// /readyz answers, and HEAD /readyz gets the same 503 as GET.
TEST(MetricsHttp, AnswersEachPathAndMethod) {
    struct Case {
        const char* method;
        const char* path;
        bool ready;
        int status;
        const char* body_start;
    };
    const std::vector<Case> cases = {
        {"GET", "/metrics", true, 200, "# HELP"},     {"GET", "/healthz", false, 200, "ok"},
        {"GET", "/readyz", true, 200, "ready"},       {"GET", "/readyz", false, 503, "not ready"},
        {"HEAD", "/readyz", false, 503, "not ready"}, {"POST", "/metrics", true, 405, "only GET"},
        {"GET", "/", true, 404, "not found"},         {"GET", "/metrics/", true, 404, "not found"},
    };
    // renders counts calls to the metrics callback. Across eight cases only one is GET /metrics,
    // so a final count of 1 proves the text is built only for a scrape, never for health,
    // readiness, 404 or 405 answers.
    int renders = 0;
    const auto metrics = [&] {
        ++renders;
        return std::string("# HELP x y\n");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const HttpAnswer answer = answer_metrics_request({c.method, c.path}, c.ready, metrics);
        EXPECT_EQ(answer.status, c.status);
        // rfind(prefix, 0) == 0 is a starts-with test: a backward search from position 0 can only
        // match at 0.
        EXPECT_EQ(answer.body.rfind(c.body_start, 0), 0u) << answer.body;
    }
    // Only a scrape builds the text.
    EXPECT_EQ(renders, 1);

    // The true argument keeps the body in the bytes. A head too large maps to 431, and the answer
    // must also ask for the connection to be closed.
    const std::string full = http_response_bytes(answer_bad_request(HttpHeadStatus::too_large), true);
    EXPECT_EQ(full.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << full;
    EXPECT_NE(full.find("\r\nConnection: close\r\n"), std::string::npos);
    const std::string bad = http_response_bytes(answer_bad_request(HttpHeadStatus::malformed), true);
    EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad;
    // HEAD gets the length of the body it does not get.
    const std::string head_only =
        http_response_bytes(answer_metrics_request({"HEAD", "/healthz"}, true, metrics), false);
    // With false the body is left out, yet Content-Length still reports the size of the body a GET
    // would get.
    EXPECT_NE(head_only.find("Content-Length: 3\r\n"), std::string::npos) << head_only;
    // The bytes must end right at the blank line closing the headers, with nothing after it.
    EXPECT_EQ(head_only.substr(head_only.size() - 4), "\r\n\r\n");
}

TEST(RelayMetricsText, CarriesEveryCounterAndGaugeUnderItsLabels) {
    // The counters are filled both through their helper methods and by writing fields directly.
    // bytes_sent is an array indexed by the channel cast to size_t.
    RelayCounters counters;
    counters.accepted(Channel::tcp);
    counters.accepted(Channel::tcp);
    counters.rejected(Channel::udp, Rejection::bad_token);
    counters.rejected(Channel::tcp, Rejection::draining);
    counters.frames_received = 7;
    counters.bytes_sent[static_cast<size_t>(Channel::udp)] = 1234;
    counters.dropped(Drop::slow_reader);
    counters.dropped(Drop::replayed, 4);
    counters.rejected(Channel::udp, Rejection::auth_repeated);
    counters.senders_held = 3;
    RelayGauges gauges;
    gauges.rooms = 2;
    gauges.players = 5;
    gauges.ready = false;
    gauges.draining = true;
    gauges.has_process_stats = true;
    gauges.cpu_seconds = 1.5;
    gauges.resident_bytes = 4096;
    // The expected lines include series that were never touched, such as udp accepts,
    // udp_queue_full drops and migrations. Every label combination must appear with 0, not be left
    // out. cpu_seconds 1.5 must print with six decimals as 1.500000.
    const std::string text = render_metrics(counters, gauges);
    for (const char* line : {
             "zeq_relay_rooms 2\n",
             "zeq_relay_players 5\n",
             "zeq_relay_ready 0\n",
             "zeq_relay_draining 1\n",
             "zeq_relay_handshakes_accepted_total{channel=\"tcp\"} 2\n",
             "zeq_relay_handshakes_accepted_total{channel=\"udp\"} 0\n",
             "zeq_relay_handshakes_rejected_total{channel=\"udp\",reason=\"bad_token\"} 1\n",
             "zeq_relay_handshakes_rejected_total{channel=\"tcp\",reason=\"draining\"} 1\n",
             "zeq_relay_frames_received_total 7\n",
             "zeq_relay_sent_bytes_total{channel=\"udp\"} 1234\n",
             "zeq_relay_drops_total{reason=\"slow_reader\"} 1\n",
             "zeq_relay_drops_total{reason=\"udp_queue_full\"} 0\n",
             "zeq_relay_drops_total{reason=\"replayed\"} 4\n",
             "zeq_relay_handshakes_rejected_total{channel=\"udp\",reason=\"auth_repeated\"} 1\n",
             "zeq_relay_senders_held_total 3\n",
             "zeq_relay_migrations_total 0\n",
             "process_cpu_seconds_total 1.500000\n",
             "process_resident_memory_bytes 4096\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << "in\n" << text;
    }
    // Every sample belongs to a family announced with its TYPE just before.
    std::string family;
    size_t at = 0;
    // The walk needs every line, the last one too, to end in '\n'. Otherwise the ASSERT stops the
    // test.
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        if (line.rfind("# TYPE ", 0) == 0) {
            // The family is the word after "# TYPE " up to the next space. For "# TYPE a_total
            // counter" it is "a_total".
            family = line.substr(7, line.find(' ', 7) - 7);
        } else if (line[0] != '#') {
            // Other lines starting with '#', such as HELP, are skipped. Every sample line must
            // begin with the family most recently announced.
            EXPECT_EQ(line.rfind(family, 0), 0u) << line;
        }
        at = end + 1;
    }
    // Without process figures those two families are left out, not zero.
    gauges.has_process_stats = false;
    // Turning off has_process_stats removes every process_ series from the text.
    EXPECT_EQ(render_metrics(counters, gauges).find("process_"), std::string::npos);
}

TEST(RelayConfig, ReadsTheOperatorSettings) {
    RelayCommand command;
    RelayConfig config;
    MintRequest mint;
    std::string error;
    // An empty command line must succeed and give the defaults: no metrics address, so the
    // endpoint stays off, and 30 drain seconds.
    ASSERT_TRUE(parse_relay_command_line({}, command, config, mint, error)) << error;
    EXPECT_TRUE(config.metrics_address.empty());
    EXPECT_EQ(config.drain_seconds, 30u);
    // A bracketed IPv6 address is accepted and stored without its brackets. A drain of 0 is
    // allowed.
    ASSERT_TRUE(parse_relay_command_line({"--metrics-listen", "[::1]:9464", "--drain-seconds", "0"}, command, config,
                                         mint, error))
        << error;
    EXPECT_EQ(config.metrics_address, "::1");
    EXPECT_EQ(config.metrics_port, 9464);
    EXPECT_EQ(config.drain_seconds, 0u);
    // 86401 drain seconds is refused. A host name is refused too, and the error text names the
    // setting that failed.
    EXPECT_FALSE(parse_relay_command_line({"--drain-seconds", "86401"}, command, config, mint, error));
    EXPECT_FALSE(parse_relay_command_line({"--metrics-listen", "localhost:9464"}, command, config, mint, error));
    EXPECT_NE(error.find("--metrics-listen"), std::string::npos);

    struct Listen {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    };
    // A port is required, and it may be 0 through 65535. An IPv6 address must be bracketed:
    // "::1:80" is refused. An empty address, an empty bracket pair, or a space in the address is
    // refused.
    for (const Listen& c : std::vector<Listen>{{"127.0.0.1:9464", true, "127.0.0.1", 9464},
                                               {"0.0.0.0:0", true, "0.0.0.0", 0},
                                               {"[::]:80", true, "::", 80},
                                               {"::1:80", false, "", 0},
                                               {"127.0.0.1", false, "", 0},
                                               {":9464", false, "", 0},
                                               {"127.0.0.1:65536", false, "", 0},
                                               {"127.0.0.1:-1", false, "", 0},
                                               {"[]:80", false, "", 0},
                                               {"a b:80", false, "", 0}}) {
        SCOPED_TRACE(c.text);
        std::string address;
        uint16_t port = 0;
        // On refusal the address and port are expected to stay empty and 0.
        EXPECT_EQ(parse_listen_text(c.text, address, port), c.ok);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
}

}  // namespace
}  // namespace zeq::relay
