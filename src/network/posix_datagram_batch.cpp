// Datagrams in and out on Linux: recvmmsg and sendmmsg, up to
// kMessagesPerCall per call.

#include <sys/socket.h>

#include <cerrno>

#include "network/socket_io.h"

namespace zeq::network {
namespace {

// The per-call limit, and also the size of the stack arrays of message headers and vectors.
constexpr size_t kMessagesPerCall = 64;

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

// Sends in batches until every datagram is accepted. On would_block or failed, `sent` holds how
// many were accepted, so datagrams[sent] is the first one not sent.
IoStatus send_datagrams(SocketHandle socket, const DatagramView* datagrams, size_t count, size_t& sent) {
    sent = 0;
    mmsghdr messages[kMessagesPerCall];
    iovec vectors[kMessagesPerCall];
    while (sent < count) {
        // For example, 150 datagrams go out as 64, 64, then 22.
        const size_t batch = count - sent < kMessagesPerCall ? count - sent : kMessagesPerCall;
        for (size_t i = 0; i < batch; ++i) {
            vectors[i].iov_base = const_cast<uint8_t*>(datagrams[sent + i].data);
            vectors[i].iov_len = datagrams[sent + i].size;
            // Zeroing leaves msg_name empty, so each datagram goes to the socket's connected peer.
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int result =
            ::sendmmsg(descriptor(socket), messages, static_cast<unsigned int>(batch), MSG_DONTWAIT | MSG_NOSIGNAL);
        // sendmmsg may accept only part of a batch; the next pass starts from the first datagram
        // it did not take.
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return IoStatus::would_block;
        }
        // Any other error, and a result of 0, are reported as failed.
        return IoStatus::failed;
    }
    return IoStatus::transferred;
}

// One non-blocking call for up to min(count, 64) datagrams. `buffers` is laid out as consecutive
// slots of `capacity` bytes, with slot i starting at i × capacity.
DatagramStatus receive_datagrams(SocketHandle socket, uint8_t* buffers, size_t capacity, size_t count, size_t* sizes,
                                 size_t& received) {
    received = 0;
    mmsghdr messages[kMessagesPerCall];
    iovec vectors[kMessagesPerCall];
    const size_t asked = count < kMessagesPerCall ? count : kMessagesPerCall;
    for (size_t i = 0; i < asked; ++i) {
        vectors[i].iov_base = buffers + i * capacity;
        vectors[i].iov_len = capacity;
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = 0;
    do {
        // MSG_TRUNC makes each length the datagram's real one, so that one
        // too large for its buffer cannot pass for a shorter one.
        got = ::recvmmsg(descriptor(socket), messages, static_cast<unsigned int>(asked), MSG_DONTWAIT | MSG_TRUNC,
                         nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? DatagramStatus::would_block : DatagramStatus::failed;
    }
    // A call that returns no datagrams is treated like would_block.
    if (got == 0) {
        return DatagramStatus::would_block;
    }
    received = static_cast<size_t>(got);
    for (size_t i = 0; i < received; ++i) {
        // Because of MSG_TRUNC, sizes[i] can exceed `capacity`. This function still reports such a
        // datagram as received.
        sizes[i] = messages[i].msg_len;
    }
    return DatagramStatus::received;
}

}  // namespace zeq::network
