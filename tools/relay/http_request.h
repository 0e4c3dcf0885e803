#pragma once

// The little HTTP the metrics endpoint speaks: one GET per connection, the
// request head read up to a fixed size, one answer, then the connection
// closes. Anything else gets an error answer and nothing more.

#include <cstddef>
#include <functional>
#include <string>

namespace zeq::relay {

// A request head larger than this is refused (431) without reading on.
inline constexpr size_t kHttpHeadMaxBytes = 8192;

enum class HttpHeadStatus {
    incomplete,  // no blank line yet, and still under the limit
    complete,
    malformed,  // 400
    too_large,  // 431
};

struct HttpRequestHead {
    std::string method;
    std::string path;  // the target without its query
};

// Looks at the bytes received so far on one connection.
HttpHeadStatus parse_http_request_head(const char* data, size_t size, HttpRequestHead& head);

struct HttpAnswer {
    int status = 500;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

// GET or HEAD of /metrics (the text `metrics` builds), /healthz (the process
// serves) and /readyz (200 while `ready`, else 503); 404 and 405 otherwise.
HttpAnswer answer_metrics_request(const HttpRequestHead& head, bool ready, const std::function<std::string()>& metrics);
// The answer to a head that could not be read.
HttpAnswer answer_bad_request(HttpHeadStatus status);

// The whole response, with Content-Length and Connection: close; without
// the body for HEAD.
std::string http_response_bytes(const HttpAnswer& answer, bool with_body);

}  // namespace zeq::relay
