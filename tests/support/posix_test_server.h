#pragma once

// A minimal desktop stand-in for transport tests: a Unix stream socket that
// listens at a path and talks raw bytes with one client, so tests control
// exactly what arrives and when. The listening socket is its own, since the
// tests need what the platform's listener refuses on purpose: a socket in a
// shared folder such as /tmp, and a stale socket file left behind. The
// accepted client is the platform's server stream.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix_pipe_stream.h"

namespace zeq::test {

class TestSocketServer {
public:
    explicit TestSocketServer(std::string path) : path_(std::move(path)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof(address.sun_path)) {
            return;
        }
        std::memcpy(address.sun_path, path_.data(), path_.size());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            stop_listening();
        }
    }
    ~TestSocketServer() {
        close_client();
        stop_listening();
        ::unlink(path_.c_str());
    }
    TestSocketServer(const TestSocketServer&) = delete;
    TestSocketServer& operator=(const TestSocketServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    const std::string& path() const { return path_; }

    // Closes the listener but leaves its socket file behind, as a desktop that
    // died would.
    void stop_listening() {
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }

    // Takes one pending connection, waiting at most `timeout_ms`.
    bool accept(int timeout_ms = 10000) {
        pollfd ready{listener_, POLLIN, 0};
        if (listener_ < 0 || ::poll(&ready, 1, timeout_ms) != 1) {
            return false;
        }
        close_client();
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            client_ = platform::adopt_socket_stream(client);
        }
        return client_ != nullptr;
    }

    void close_client() { client_.reset(); }

    bool send_bytes(const std::vector<uint8_t>& bytes) {
        return client_ != nullptr && client_->write_all(bytes.data(), bytes.size());
    }

    // Reads exactly `size` bytes, each piece within `timeout_ms`.
    bool receive_bytes(std::vector<uint8_t>& bytes, size_t size, int timeout_ms = 10000) {
        bytes.assign(size, 0);
        return client_ != nullptr &&
               client_->read_exact(bytes.data(), size, timeout_ms) == platform::PipeStream::Status::ok;
    }

private:
    std::string path_;
    int listener_ = -1;
    std::unique_ptr<platform::PipeStream> client_;
};

// The 4-byte little-endian length field of a frame.
inline std::vector<uint8_t> frame_header(uint32_t length) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
}

inline std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes = frame_header(static_cast<uint32_t>(payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace zeq::test
