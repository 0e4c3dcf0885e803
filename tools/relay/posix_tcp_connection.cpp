#include "relay/posix_tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "relay/frame_cutter.h"

namespace zeq::relay {
namespace {

constexpr size_t kReadChunkBytes = 16384;

}  // namespace

TcpConnection::TcpConnection(int fd, ConnectionId id, std::string peer)
    : fd_(fd), id_(id), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() { close_socket(); }

TcpConnection::ReadStatus TcpConnection::read_available(size_t budget) {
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
    std::vector<uint8_t> item;
    item.reserve(framed);
    append_frame(item, payload, size);
    output_.push_back(std::move(item));
    queued_bytes_ += framed;
    return true;
}

TcpConnection::FlushStatus TcpConnection::flush() {
    while (!output_.empty()) {
        const std::vector<uint8_t>& front = output_.front();
        const ssize_t written =
            ::send(fd_, front.data() + front_offset_, front.size() - front_offset_, MSG_NOSIGNAL);
        if (written > 0) {
            front_offset_ += static_cast<size_t>(written);
            queued_bytes_ -= static_cast<size_t>(written);
            if (front_offset_ == front.size()) {
                output_.pop_front();
                front_offset_ = 0;
            }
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
    return FlushStatus::drained;
}

void TcpConnection::close_socket() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    output_.clear();
    queued_bytes_ = 0;
    front_offset_ = 0;
    input_.clear();
}

}  // namespace zeq::relay
