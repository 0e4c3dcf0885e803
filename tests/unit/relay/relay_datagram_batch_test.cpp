// The relay's batched datagram calls: recvmmsg and sendmmsg on real loopback
// sockets, and the send batch against a scripted sendmmsg for the results a
// loopback socket never gives (a partial batch, EAGAIN half-way, one
// refused datagram, a kernel without segmentation offload).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "relay/posix_datagram_batch.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace zeq::relay {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kDeadlineMs = 10000;

struct Socket {
    int fd = -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    Socket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
        length = sizeof address;
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// Datagram `index` of a test: its number in the first two bytes.
Bytes numbered(size_t index, size_t size) {
    Bytes bytes(size, static_cast<uint8_t>(0xA0 + index % 16));
    bytes[0] = static_cast<uint8_t>(index >> 8);
    bytes[1] = static_cast<uint8_t>(index);
    return bytes;
}

void append(DatagramSendBatch& batch, const Socket& to, const Bytes& bytes) {
    std::memcpy(batch.append(to.address, to.length, bytes.size()), bytes.data(), bytes.size());
}

// Everything that reaches `socket` until `count` datagrams are in or the deadline passes.
std::vector<Bytes> receive(const Socket& socket, size_t count) {
    DatagramReceiveBatch batch(16, 2048);
    std::vector<Bytes> got;
    while (got.size() < count) {
        pollfd watched{socket.fd, POLLIN, 0};
        if (::poll(&watched, 1, kDeadlineMs) <= 0) {
            break;
        }
        size_t received = 0;
        EXPECT_TRUE(batch.receive(socket.fd, received));
        for (size_t i = 0; i < received; ++i) {
            got.emplace_back(batch.data(i), batch.data(i) + batch.size(i));
        }
    }
    return got;
}

TEST(RelayDatagramBatchTest, EveryDatagramOfABatchArrivesOnceAndInOrderForEachRecipient) {
    struct Case {
        const char* name;
        size_t datagrams;
        bool segmentation;
        bool mixed_sizes;  // every third one shorter, which ends a segmented run
    };
    const Case cases[] = {
        {"one", 1, true, false},
        {"runs for two recipients", 150, true, false},
        {"runs cut by shorter ones", 150, true, true},
        {"one message per datagram", 150, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket sender;
        Socket first;
        Socket second;
        DatagramSendBatch batch;
        batch.set_segmentation(c.segmentation);
        std::vector<Bytes> to_first;
        std::vector<Bytes> to_second;
        for (size_t i = 0; i < c.datagrams; ++i) {
            const Bytes bytes = numbered(i, c.mixed_sizes && i % 3 == 2 ? 40 : 100);
            // Runs of five for one recipient, then the other.
            const bool for_first = (i / 5) % 2 == 0;
            append(batch, for_first ? first : second, bytes);
            (for_first ? to_first : to_second).push_back(bytes);
        }
        ASSERT_EQ(batch.flush(sender.fd), DatagramSendBatch::FlushStatus::sent);
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(batch.failed(), 0u);
        EXPECT_LE(batch.system_calls(), (c.datagrams + 63) / 64 + 1);
        EXPECT_EQ(receive(first, to_first.size()), to_first);
        EXPECT_EQ(receive(second, to_second.size()), to_second);
    }
}

TEST(RelayDatagramBatchTest, ADatagramLargerThanItsSlotIsReportedWithItsRealSize) {
    Socket sender;
    Socket receiver;
    const Bytes small = numbered(1, 32);
    const Bytes large = numbered(2, 300);
    for (const Bytes& bytes : {small, large}) {
        ASSERT_EQ(::sendto(sender.fd, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&receiver.address), receiver.length),
                  static_cast<ssize_t>(bytes.size()));
    }
    DatagramReceiveBatch batch(8, 64);
    size_t received = 0;
    for (int attempt = 0; received < 2 && attempt < 2; ++attempt) {
        pollfd watched{receiver.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&watched, 1, kDeadlineMs), 1);
        ::usleep(1000);  // the second may still be on its way; both are waited for below
        ASSERT_TRUE(batch.receive(receiver.fd, received));
    }
    ASSERT_EQ(received, 2u);
    EXPECT_FALSE(batch.oversized(0));
    EXPECT_EQ(Bytes(batch.data(0), batch.data(0) + batch.size(0)), small);
    EXPECT_TRUE(batch.oversized(1));
    EXPECT_EQ(batch.size(1), large.size());
    EXPECT_EQ(batch.from_length(0), sender.length);
    EXPECT_EQ(std::memcmp(&batch.from(0), &sender.address, sender.length), 0);
    ASSERT_TRUE(batch.receive(receiver.fd, received));
    EXPECT_EQ(received, 0u);
}

// ---- a scripted sendmmsg ----------------------------------------------------

// Each call takes the next step: a number of messages to accept, or a
// negative errno to fail with. Accepted messages are cut into their
// datagrams (by UDP_SEGMENT) and kept.
struct Script {
    std::vector<int> steps;
    size_t next = 0;
    std::vector<Bytes> sent;
    std::vector<unsigned int> asked;  // messages offered per call
    bool refuse_segments = false;
};
Script script;

int scripted_sendmmsg(int, mmsghdr* messages, unsigned int count, int) {
    script.asked.push_back(count);
    int step = script.next < script.steps.size() ? script.steps[script.next] : static_cast<int>(count);
    ++script.next;
    if (script.refuse_segments && messages[0].msg_hdr.msg_controllen > 0) {
        step = -EIO;
    }
    if (step < 0) {
        errno = -step;
        return -1;
    }
    const unsigned int taken = static_cast<unsigned int>(step) < count ? static_cast<unsigned int>(step) : count;
    for (unsigned int m = 0; m < taken; ++m) {
        msghdr& header = messages[m].msg_hdr;
        const auto* bytes = static_cast<const uint8_t*>(header.msg_iov[0].iov_base);
        const size_t size = header.msg_iov[0].iov_len;
        size_t segment = size;
        if (header.msg_controllen > 0) {
            const cmsghdr* control = CMSG_FIRSTHDR(&header);
            EXPECT_EQ(control->cmsg_level, SOL_UDP);
            EXPECT_EQ(control->cmsg_type, UDP_SEGMENT);
            uint16_t value = 0;
            std::memcpy(&value, CMSG_DATA(control), sizeof value);
            segment = value;
        }
        for (size_t at = 0; at < size; at += segment) {
            script.sent.emplace_back(bytes + at, bytes + std::min(size, at + segment));
        }
        messages[m].msg_len = static_cast<unsigned int>(size);
    }
    return static_cast<int>(taken);
}

TEST(RelayDatagramBatchTest, PartialResultsAndRefusalsKeepTheRestInOrder) {
    struct Case {
        const char* name;
        std::vector<int> steps;
        bool segmentation;
        bool refuse_segments;
        size_t blocked_after;  // flushes that end would_block before the rest goes
        size_t lost;           // datagrams refused for good
    };
    const Case cases[] = {
        {"sendmmsg takes part of the batch each time", {3, 1, 7, 2}, false, false, 0, 0},
        {"EAGAIN half-way keeps the rest", {10, -EAGAIN}, false, false, 1, 0},
        {"EAGAIN at once keeps everything", {-EAGAIN}, true, false, 1, 0},
        {"EINTR is retried", {-EINTR, 5, -EINTR}, true, false, 0, 0},
        {"one refused datagram is lost, the rest go", {4, -ECONNREFUSED}, false, false, 0, 1},
        {"no segmentation offload: one by one", {}, true, true, 0, 0},
    };
    Socket unused;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = Script();
        script.steps = c.steps;
        script.refuse_segments = c.refuse_segments;
        DatagramSendBatch batch(scripted_sendmmsg);
        batch.set_segmentation(c.segmentation);
        std::vector<Bytes> expected;
        for (size_t i = 0; i < 90; ++i) {
            expected.push_back(numbered(i, 100));
            append(batch, unused, expected.back());
        }
        size_t blocked = 0;
        for (int flushes = 0; flushes < 10; ++flushes) {
            if (batch.flush(unused.fd) == DatagramSendBatch::FlushStatus::sent) {
                break;
            }
            ++blocked;
            EXPECT_FALSE(batch.empty());
            EXPECT_EQ(batch.queued() + script.sent.size(), expected.size());
        }
        EXPECT_EQ(blocked, c.blocked_after);
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(batch.failed(), c.lost);
        if (c.lost > 0) {
            // The datagram the step refused is the one after those taken.
            expected.erase(expected.begin() + c.steps[0]);
        }
        EXPECT_EQ(script.sent, expected);
        EXPECT_EQ(batch.segmentation(), c.segmentation && !c.refuse_segments);
        for (unsigned int offered : script.asked) {
            EXPECT_LE(offered, DatagramSendBatch::kMessagesPerCall);
        }
    }
}

TEST(RelayDatagramBatchTest, ARunForOneAddressLeavesAsOneSegmentedMessage) {
    script = Script();
    Socket first;
    Socket second;
    DatagramSendBatch batch(scripted_sendmmsg);
    std::vector<Bytes> expected;
    // 70 equal ones for the first (64 at most per message), a shorter one that
    // ends its run, then 3 for the second.
    for (size_t i = 0; i < 74; ++i) {
        expected.push_back(numbered(i, i == 70 ? 20 : 100));
        append(batch, i < 71 ? first : second, expected.back());
    }
    ASSERT_EQ(batch.flush(first.fd), DatagramSendBatch::FlushStatus::sent);
    EXPECT_EQ(script.sent, expected);
    ASSERT_EQ(script.asked.size(), 1u);
    EXPECT_EQ(script.asked[0], 3u);  // 64 + (6 and the short one) + 3
}

}  // namespace
}  // namespace zeq::relay
