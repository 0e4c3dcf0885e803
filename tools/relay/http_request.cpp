/*
 * Parses only the head of an HTTP/1.0 or 1.1 request for the relay's metrics endpoint and writes
 * small, complete responses. parse_http_request_head checks a buffer that may still be growing and
 * says whether the head is complete, incomplete, malformed or too large. answer_metrics_request or
 * answer_bad_request then picks the status and body, and http_response_bytes formats them with
 * Connection: close. No more than kHttpHeadMaxBytes is ever examined, and the query string is
 * dropped from the path.
 */
#include "relay/http_request.h"

#include <cstring>

namespace zeq::relay {
namespace {

// Content type of the Prometheus text exposition format, used only for /metrics.
constexpr char kPrometheusText[] = "text/plain; version=0.0.4; charset=utf-8";

// The tchar set of HTTP tokens, checked for the method and for header names.
bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A printable target without spaces, in origin form.
bool is_target(const std::string& target) {
    if (target.empty() || target.front() != '/') {
        return false;
    }
    for (char c : target) {
        // c <= ' ' on a signed char also rejects bytes of 0x80 and above.
        if (c <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Any status not listed falls back to the 500 phrase.
const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Internal Server Error";
    }
}

}  // namespace

HttpHeadStatus parse_http_request_head(const char* data, size_t size, HttpRequestHead& head) {
    head = HttpRequestHead();
    // Only the first kHttpHeadMaxBytes bytes are examined, so a head whose blank line comes later
    // is treated as too large.
    const std::string text(data, size < kHttpHeadMaxBytes ? size : kHttpHeadMaxBytes);
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        // A request line that is already wrong need not wait for the rest.
        const size_t line_end = text.find("\r\n");
        // A bare LF before any CRLF is malformed at once, for example "GET / HTTP/1.1\n" with
        // nothing after it.
        if (line_end == std::string::npos && text.find('\n') != std::string::npos) {
            return HttpHeadStatus::malformed;
        }
        // Too large only once the caller has delivered at least the limit; otherwise wait for
        // more.
        return size >= kHttpHeadMaxBytes ? HttpHeadStatus::too_large : HttpHeadStatus::incomplete;
    }
    const size_t line_end = text.find("\r\n");
    const std::string line = text.substr(0, line_end);
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces, separating method, target and version; a missing or third space is
    // malformed.
    if (first == std::string::npos || second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
        return HttpHeadStatus::malformed;
    }
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    const std::string version = line.substr(second + 1);
    if (method.empty() || !is_target(target) || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
        return HttpHeadStatus::malformed;
    }
    for (char c : method) {
        if (!is_token_char(c)) {
            return HttpHeadStatus::malformed;
        }
    }
    // Header lines: "name: value", no control bytes but tab.
    size_t at = line_end + 2;
    // Header lines lie between the request line's CRLF and the blank line. at reaching end stops
    // the loop, so the terminator is never parsed as a header.
    while (at < end) {
        const size_t next = text.find("\r\n", at);
        const std::string header = text.substr(at, next - at);
        const size_t colon = header.find(':');
        if (colon == std::string::npos || colon == 0) {
            return HttpHeadStatus::malformed;
        }
        for (size_t i = 0; i < header.size(); ++i) {
            const char c = header[i];
            // Name bytes must be token chars, so a space before the colon fails; value bytes may
            // be anything but DEL and controls other than tab.
            if ((i < colon && !is_token_char(c)) || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                return HttpHeadStatus::malformed;
            }
        }
        at = next + 2;
    }
    head.method = method;
    // The query is dropped: "/metrics?x=1" becomes "/metrics".
    head.path = target.substr(0, target.find('?'));
    return HttpHeadStatus::complete;
}

HttpAnswer answer_metrics_request(const HttpRequestHead& head, bool ready,
                                  const std::function<std::string()>& metrics) {
    HttpAnswer answer;
    // Unknown paths get 404 before the method is checked, so a POST to an unknown path is 404, not
    // 405.
    const bool known = head.path == "/metrics" || head.path == "/healthz" || head.path == "/readyz";
    if (!known) {
        answer.status = 404;
        answer.body = "not found\n";
    } else if (head.method != "GET" && head.method != "HEAD") {
        answer.status = 405;
        answer.body = "only GET and HEAD\n";
    } else if (head.path == "/metrics") {
        answer.status = 200;
        answer.content_type = kPrometheusText;
        // Built for HEAD too: http_response_bytes takes Content-Length from the body even when it
        // leaves the body out.
        answer.body = metrics();
    } else if (head.path == "/healthz") {
        answer.status = 200;
        answer.body = "ok\n";
    } else {
        // /readyz follows the ready flag: 200 when ready, 503 otherwise.
        answer.status = ready ? 200 : 503;
        answer.body = ready ? "ready\n" : "not ready\n";
    }
    return answer;
}

HttpAnswer answer_bad_request(HttpHeadStatus status) {
    HttpAnswer answer;
    // too_large maps to 431, and any other status passed maps to 400.
    answer.status = status == HttpHeadStatus::too_large ? 431 : 400;
    answer.body = status == HttpHeadStatus::too_large ? "request head too large\n" : "bad request\n";
    return answer;
}

// With with_body false, the headers, including Content-Length, are kept and only the body is
// omitted, as HEAD needs.
std::string http_response_bytes(const HttpAnswer& answer, bool with_body) {
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) +
                      "\r\nContent-Type: " + answer.content_type +
                      "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
    // A 405 names the allowed methods in an Allow header.
    if (answer.status == 405) {
        out += "Allow: GET, HEAD\r\n";
    }
    out += "\r\n";
    if (with_body) {
        out += answer.body;
    }
    return out;
}

}  // namespace zeq::relay
