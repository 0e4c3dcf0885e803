#include "relay/posix_tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "relay/frame_cutter.h"

namespace zeq::relay {
namespace {

// The least room a read is offered; also the input's first size.
constexpr size_t kReadChunkBytes = 65536;
constexpr size_t kCompactAtBytes = 65536;

}  // namespace

TcpConnection::TcpConnection(int fd, ConnectionId id, std::string peer) : fd_(fd), id_(id), peer_(std::move(peer)) {}

TcpConnection::~TcpConnection() { close_socket(); }

void TcpConnection::consume_input(size_t bytes) {
    input_begin_ += std::min(bytes, input_size());
    if (input_begin_ == input_end_) {
        input_begin_ = input_end_ = 0;
    }
}

bool TcpConnection::make_input_room() {
    if (input_capacity_ - input_end_ >= kReadChunkBytes) {
        return true;
    }
    // What is left is the start of a frame: it moves to the front, and the
    // buffer grows only when that still leaves too little room.
    const size_t held = input_size();
    if (input_begin_ != 0) {
        std::memmove(input_.get(), input_.get() + input_begin_, held);
        input_begin_ = 0;
        input_end_ = held;
    }
    if (input_capacity_ - input_end_ >= kReadChunkBytes) {
        return true;
    }
    const size_t capacity = std::max(input_capacity_ * 2, held + kReadChunkBytes);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]);
    if (!grown) {
        return false;
    }
    if (held != 0) {
        std::memcpy(grown.get(), input_.get(), held);
    }
    input_ = std::move(grown);
    input_capacity_ = capacity;
    return true;
}

TcpConnection::ReadStatus TcpConnection::read_available(size_t budget) {
    size_t taken = 0;
    while (taken < budget) {
        if (!make_input_room()) {
            return ReadStatus::failed;
        }
        // Straight into the input, as much as the budget leaves.
        const size_t room = input_capacity_ - input_end_;
        const size_t wanted = std::min(room, std::max(budget - taken, kReadChunkBytes));
        const ssize_t got = ::recv(fd_, input_.get() + input_end_, wanted, 0);
        if (got > 0) {
            input_end_ += static_cast<size_t>(got);
            taken += static_cast<size_t>(got);
            if (static_cast<size_t>(got) < wanted) {
                // The socket had no more; asking again would only hear so.
                // The loop's next wait reports what arrives meanwhile.
                return ReadStatus::open;
            }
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

void TcpConnection::append_output(const uint8_t* bytes, size_t size) {
    if (output_offset_ == output_.size()) {
        output_.clear();
        output_offset_ = 0;
    } else if (output_offset_ >= kCompactAtBytes && output_offset_ >= output_.size() / 2) {
        // The written front goes once it is most of the buffer, so the
        // buffer stays about the size of what waits.
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(output_offset_));
        output_offset_ = 0;
    }
    output_.insert(output_.end(), bytes, bytes + size);
    queued_bytes_ += size;
}

bool TcpConnection::queue_frame(const uint8_t* payload, size_t size, size_t max_bytes) {
    const size_t framed = kFrameHeaderBytes + size;
    if (framed > max_bytes || queued_bytes_ > max_bytes - framed) {
        return false;
    }
    uint8_t header[kFrameHeaderBytes];
    write_frame_header(header, size);
    append_output(header, sizeof header);
    append_output(payload, size);
    return true;
}

TcpConnection::FlushStatus TcpConnection::send_framed(const uint8_t* bytes, size_t size) {
    if (queued_bytes_ == 0) {
        while (size > 0) {
            const ssize_t written = ::send(fd_, bytes, size, MSG_NOSIGNAL);
            if (written > 0) {
                bytes += written;
                size -= static_cast<size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            return FlushStatus::failed;
        }
        if (size == 0) {
            return FlushStatus::drained;
        }
    }
    append_output(bytes, size);
    return FlushStatus::pending;
}

TcpConnection::FlushStatus TcpConnection::flush() {
    while (output_offset_ < output_.size()) {
        const size_t pending = output_.size() - output_offset_;
        const ssize_t written = ::send(fd_, output_.data() + output_offset_, pending, MSG_NOSIGNAL);
        if (written > 0) {
            output_offset_ += static_cast<size_t>(written);
            queued_bytes_ -= static_cast<size_t>(written);
            if (static_cast<size_t>(written) < pending) {
                return FlushStatus::pending;  // the socket took what fit: it is full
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
    input_.reset();
    input_capacity_ = 0;
    input_begin_ = input_end_ = 0;
}

}  // namespace zeq::relay
