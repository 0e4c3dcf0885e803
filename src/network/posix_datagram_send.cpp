// Datagrams out on Linux: sendmmsg, up to kMessagesPerCall per call.

#include <sys/socket.h>

#include <cerrno>

#include "network/socket_io.h"

namespace zeq::network {
namespace {

// The per-call limit and the size of the stack arrays.
constexpr size_t kMessagesPerCall = 64;

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

// Sends in batches of up to 64 until all are accepted. On would_block or failed, `sent` is the
// count accepted so far.
IoStatus send_datagrams(SocketHandle socket, const DatagramView* datagrams, size_t count,
                        size_t& sent) {
    sent = 0;
    mmsghdr messages[kMessagesPerCall];
    iovec vectors[kMessagesPerCall];
    while (sent < count) {
        const size_t batch = count - sent < kMessagesPerCall ? count - sent : kMessagesPerCall;
        for (size_t i = 0; i < batch; ++i) {
            vectors[i].iov_base = const_cast<uint8_t*>(datagrams[sent + i].data);
            vectors[i].iov_len = datagrams[sent + i].size;
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // The flags keep the call non-blocking, and a closed peer gives EPIPE instead of SIGPIPE.
        const int result = ::sendmmsg(descriptor(socket), messages, static_cast<unsigned int>(batch),
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
        // A batch may be only partly accepted; the loop continues from the first datagram not
        // taken.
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

}  // namespace zeq::network
