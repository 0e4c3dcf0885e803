#include "relay/posix_tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "relay/frame_cutter.h"

namespace zeq::relay {
namespace {

constexpr size_t kReadChunkBytes = 65536;
constexpr size_t kCompactAtBytes = 65536;

}  // namespace

TcpConnection::TcpConnection(int fd, ConnectionId id, std::string peer)
    : fd_(fd), id_(id), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() { close_socket(); }

TcpConnection::ReadStatus TcpConnection::read_available(size_t budget) {
    // Through a buffer of our own: growing the input first would clear a
    // whole chunk of it for every read, however little arrives.
    uint8_t chunk[kReadChunkBytes];
    size_t taken = 0;
    while (taken < budget) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            input_.insert(input_.end(), chunk, chunk + got);
            taken += static_cast<size_t>(got);
            continue;
        }
        if (got == 0) {
            return ReadStatus::eof;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStatus::open : ReadStatus::failed;
    }
    return ReadStatus::open;  // more may wait; the loop comes back for it
}

bool TcpConnection::queue_frame(const uint8_t* payload, size_t size, size_t max_bytes) {
    const size_t framed = kFrameHeaderBytes + size;
    if (framed > max_bytes || queued_bytes_ > max_bytes - framed) {
        return false;
    }
    if (output_offset_ == output_.size()) {
        output_.clear();
        output_offset_ = 0;
    } else if (output_offset_ >= kCompactAtBytes && output_offset_ >= output_.size() / 2) {
        // The written front goes once it is most of the buffer, so the
        // buffer stays about the size of what waits.
        output_.erase(output_.begin(),
                      output_.begin() + static_cast<std::ptrdiff_t>(output_offset_));
        output_offset_ = 0;
    }
    append_frame(output_, payload, size);
    queued_bytes_ += framed;
    return true;
}

TcpConnection::FlushStatus TcpConnection::flush() {
    while (output_offset_ < output_.size()) {
        const ssize_t written = ::send(fd_, output_.data() + output_offset_,
                                       output_.size() - output_offset_, MSG_NOSIGNAL);
        if (written > 0) {
            output_offset_ += static_cast<size_t>(written);
            queued_bytes_ -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return FlushStatus::pending;
        }
        return FlushStatus::failed;
    }
    output_.clear();
    output_offset_ = 0;
    return FlushStatus::drained;
}

void TcpConnection::close_socket() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    output_.clear();
    output_.shrink_to_fit();
    queued_bytes_ = 0;
    output_offset_ = 0;
    input_.clear();
}

}  // namespace zeq::relay
