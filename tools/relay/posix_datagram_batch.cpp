/*
 * Batches UDP traffic through recvmmsg and sendmmsg. The receive batch rebuilds its fixed headers
 * before every call, so its accessors describe only the last receive. The send batch keeps one
 * growing byte buffer, one entry per datagram and a head index marking what has gone. flush()
 * groups entries into runs with run_length() and builds one message per run, adding a UDP_SEGMENT
 * control message to runs of several datagrams. drop_sent() then advances the head and compacts
 * the buffers.
 */
#include "relay/posix_datagram_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Lets the control message be built where the system headers lack this definition; a kernel
// without support refuses it at send time, and flush() falls back.
#define UDP_SEGMENT 103
#endif

namespace zeq::relay {
namespace {

// The SendCall used when none is given.
int system_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    return ::sendmmsg(fd, messages, count, flags);
}

// Compares every stored byte, so two addresses match only with equal lengths and identical bytes,
// padding fields included.
bool same_address(const sockaddr_storage& a, socklen_t a_length, const sockaddr_storage& b, socklen_t b_length) {
    return a_length == b_length && std::memcmp(&a, &b, a_length) == 0;
}

// Errors by which a kernel or a device says it cannot offload segmentation.
bool refuses_segmentation(int error) {
    return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP || error == ENOTSUP;
}

// Room for one control message carrying a 16-bit segment size; flush() reserves this much per
// message in controls_.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint16_t));

}  // namespace

// A count or slot size of zero becomes one, so no buffer is empty. slots_ holds count_ slots of
// slot_bytes_ each, back to back.
DatagramReceiveBatch::DatagramReceiveBatch(size_t count, size_t slot_bytes)
    : count_(count == 0 ? 1 : count),
      slot_bytes_(slot_bytes == 0 ? 1 : slot_bytes),
      slots_(new uint8_t[count_ * slot_bytes_]),
      messages_(count_),
      vectors_(count_),
      addresses_(count_) {}

// Every header is reset before each call, because recvmmsg overwrites msg_namelen and msg_len;
// `got` datagrams then fill the slots from 0 on.
bool DatagramReceiveBatch::receive(int fd, size_t& received) {
    received = 0;
    for (size_t i = 0; i < count_; ++i) {
        vectors_[i].iov_base = slots_.get() + i * slot_bytes_;
        vectors_[i].iov_len = slot_bytes_;
        msghdr& header = messages_[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &addresses_[i];
        header.msg_namelen = sizeof addresses_[i];
        header.msg_iov = &vectors_[i];
        header.msg_iovlen = 1;
        messages_[i].msg_len = 0;
    }
    int got = 0;
    do {
        // MSG_TRUNC makes each length the datagram's real one, so that one
        // too large for its slot cannot pass for a shorter one.
        got = ::recvmmsg(fd, messages_.data(), static_cast<unsigned int>(count_), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    // With MSG_DONTWAIT an empty socket fails with EAGAIN, which counts as success with zero
    // received.
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    received = static_cast<size_t>(got);
    return true;
}

// The per-call arrays are sized once, for kMessagesPerCall messages, so flush() never allocates
// for them.
DatagramSendBatch::DatagramSendBatch(SendCall call)
    : call_(call == nullptr ? system_sendmmsg : call),
      messages_(kMessagesPerCall),
      vectors_(kMessagesPerCall),
      message_entries_(kMessagesPerCall),
      controls_(kMessagesPerCall * kControlBytes) {}

uint8_t* DatagramSendBatch::append(const sockaddr_storage& to, socklen_t to_length, size_t size) {
    Entry entry;
    entry.offset = bytes_.size();
    entry.size = size;
    entry.to = to;
    // A length larger than the storage is clamped, so later copies and comparisons stay within
    // `to`.
    entry.to_length = to_length > sizeof to ? static_cast<socklen_t>(sizeof to) : to_length;
    entries_.push_back(entry);
    // Queued datagrams lie end to end in bytes_, each starting where the one before ends; a run
    // relies on this to go out as one vector.
    bytes_.resize(bytes_.size() + size);
    return bytes_.data() + entry.offset;
}

size_t DatagramSendBatch::run_length(size_t first) const {
    const Entry& lead = entries_[first];
    // A datagram goes alone when segmentation is off, when it is larger than one segment may be,
    // or when it is empty.
    if (!segmentation_ || lead.size > kMaxSegmentBytes || lead.size == 0) {
        return 1;
    }
    size_t count = 1;
    size_t total = lead.size;
    // Equal segments, of which only the last may be shorter.
    while (first + count < entries_.size() && count < kMaxSegments) {
        const Entry& next = entries_[first + count];
        // Example: sizes 1000, 1000, 600, 1000 to one address make a run of 3 (2600 bytes); the
        // shorter 600 ends it. With 1472-byte segments the byte cap stops a run at 44 datagrams
        // (64768 bytes), before kMaxSegments.
        if (next.size == 0 || next.size > lead.size || total + next.size > kMaxSegmentedBytes ||
            !same_address(next.to, next.to_length, lead.to, lead.to_length)) {
            break;
        }
        ++count;
        total += next.size;
        if (next.size < lead.size) {
            break;
        }
    }
    return count;
}

// Moves head_ past `entries` datagrams, sent or lost. When nothing is left, both buffers are
// emptied but keep their capacity.
void DatagramSendBatch::drop_sent(size_t entries) {
    head_ += entries;
    if (head_ == entries_.size()) {
        entries_.clear();
        bytes_.clear();
        head_ = 0;
        return;
    }
    // A socket that drains slowly while more comes never empties the queue:
    // what was sent is cut off once it is most of it.
    if (head_ >= kMessagesPerCall && head_ * 2 >= entries_.size()) {
        // The first unsent entry's offset equals the bytes of everything before it. Example: head_
        // 64 of 100 entries compacts (64 >= 64 and 128 >= 100); 64 of 200 does not yet.
        const size_t sent_bytes = entries_[head_].offset;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent_bytes));
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
        for (Entry& entry : entries_) {
            entry.offset -= sent_bytes;
        }
        head_ = 0;
    }
}

DatagramSendBatch::FlushStatus DatagramSendBatch::flush(int fd) {
    while (!empty()) {
        // One message per run of datagrams; a run's bytes lie next to each
        // other, so one vector carries it.
        size_t messages = 0;
        // Fills at most kMessagesPerCall headers from head_ on. Each points into bytes_ and at its
        // lead entry's address, so neither may change before the call.
        for (size_t entry = head_; entry < entries_.size() && messages < kMessagesPerCall; ++messages) {
            const size_t run = run_length(entry);
            const Entry& lead = entries_[entry];
            const Entry& last = entries_[entry + run - 1];
            iovec& vector = vectors_[messages];
            vector.iov_base = bytes_.data() + lead.offset;
            // Spans from the lead's first byte to the end of the run's last datagram.
            vector.iov_len = last.offset + last.size - lead.offset;
            msghdr& header = messages_[messages].msg_hdr;
            header = msghdr{};
            header.msg_name = const_cast<sockaddr_storage*>(&lead.to);
            header.msg_namelen = lead.to_length;
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            // Only a run of several datagrams gets the control message. The segment size is the
            // lead's size, and the remainder becomes the shorter final datagram; run_length()
            // keeps that size at most 1472, so 16 bits hold it.
            if (run > 1) {
                uint8_t* control = controls_.data() + messages * kControlBytes;
                std::memset(control, 0, kControlBytes);
                header.msg_control = control;
                header.msg_controllen = kControlBytes;
                cmsghdr* message = CMSG_FIRSTHDR(&header);
                message->cmsg_level = SOL_UDP;
                message->cmsg_type = UDP_SEGMENT;
                message->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t segment = static_cast<uint16_t>(lead.size);
                std::memcpy(CMSG_DATA(message), &segment, sizeof segment);
            }
            messages_[messages].msg_len = 0;
            message_entries_[messages] = run;
            entry += run;
        }
        // Counted before the call, so retries after EINTR or the fallback count too.
        ++system_calls_;
        const int sent = call_(fd, messages_.data(), static_cast<unsigned int>(messages), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            size_t done = 0;
            // sendmmsg reports how many leading messages it took; their datagrams are dropped.
            // Example: runs of 3, 1 and 5 with 2 sent drop 4 entries, and the loop sends the rest.
            for (size_t i = 0; i < static_cast<size_t>(sent) && i < messages; ++i) {
                done += message_entries_[i];
            }
            drop_sent(done);
            continue;
        }
        // A return of zero took nothing and is handled like EAGAIN.
        const int error = sent < 0 ? errno : EAGAIN;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return FlushStatus::would_block;
        }
        // The error is blamed on offload only when the first message carried a segmented run;
        // segmentation stays off for every later flush, and the loop rebuilds the messages.
        if (message_entries_[0] > 1 && refuses_segmentation(error)) {
            segmentation_ = false;  // and the same datagrams go again, one by one
            continue;
        }
        // The first message alone failed: it is lost, the rest go on.
        failed_ += message_entries_[0];
        drop_sent(message_entries_[0]);
    }
    return FlushStatus::sent;
}

}  // namespace zeq::relay
