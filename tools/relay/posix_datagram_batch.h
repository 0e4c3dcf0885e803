#pragma once

// Many datagrams per system call on one UDP socket (Linux): recvmmsg in,
// sendmmsg out. Consecutive datagrams for the same address and of the same
// size leave as one message with UDP segmentation offload (UDP_SEGMENT),
// which the kernel cuts back into datagrams; when the kernel refuses it the
// batch falls back to one message per datagram for good.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zeq::relay {

// Up to `count` datagrams of at most `slot_bytes` each per receive() call.
class DatagramReceiveBatch {
public:
    DatagramReceiveBatch(size_t count, size_t slot_bytes);

    // Reads what the socket has, up to the batch's count; `received` is how
    // many came (0 when none waited). False on an error other than
    // "nothing waiting".
    bool receive(int fd, size_t& received);

    // Datagram `index` of the last receive(). Its size is the datagram's real
    // length: larger than slot_bytes() means it did not fit and was cut.
    const uint8_t* data(size_t index) const { return slots_.get() + index * slot_bytes_; }
    size_t size(size_t index) const { return messages_[index].msg_len; }
    bool oversized(size_t index) const { return size(index) > slot_bytes_; }
    const sockaddr_storage& from(size_t index) const { return addresses_[index]; }
    socklen_t from_length(size_t index) const { return messages_[index].msg_hdr.msg_namelen; }
    size_t slot_bytes() const { return slot_bytes_; }

private:
    size_t count_;
    size_t slot_bytes_;
    // Left uninitialised: only the pages datagrams land in are ever touched.
    std::unique_ptr<uint8_t[]> slots_;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_storage> addresses_;
};

// Datagrams collected, then sent together by flush(). What the socket does
// not take stays queued, in order, for the next flush().
class DatagramSendBatch {
public:
    // The system call, replaceable so that partial results can be tested.
    using SendCall = int (*)(int fd, mmsghdr* messages, unsigned int count, int flags);
    static constexpr size_t kMessagesPerCall = 64;
    // Segments of one offloaded message, and the largest segment grouped.
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxSegmentBytes = 1472;
    static constexpr size_t kMaxSegmentedBytes = 65000;

    explicit DatagramSendBatch(SendCall call = nullptr);

    // Room for a datagram of `size` bytes to `to`, written by the caller
    // before the next flush(); the pointer is valid until then.
    uint8_t* append(const sockaddr_storage& to, socklen_t to_length, size_t size);

    enum class FlushStatus { sent, would_block };
    // Sends the queue until it is empty or the socket takes no more. A
    // datagram the kernel refuses for another reason (an unreachable peer)
    // is lost, as datagrams may be, and counted in failed().
    FlushStatus flush(int fd);

    size_t queued() const { return entries_.size() - head_; }
    bool empty() const { return queued() == 0; }
    size_t failed() const { return failed_; }
    size_t system_calls() const { return system_calls_; }
    void set_segmentation(bool on) { segmentation_ = on; }
    bool segmentation() const { return segmentation_; }

private:
    struct Entry {
        size_t offset = 0;
        size_t size = 0;
        sockaddr_storage to{};
        socklen_t to_length = 0;
    };
    // The datagrams from entry `first` that one message carries.
    size_t run_length(size_t first) const;
    void drop_sent(size_t entries);

    SendCall call_;
    std::vector<uint8_t> bytes_;
    std::vector<Entry> entries_;
    size_t head_ = 0;  // entries before it are sent
    bool segmentation_ = true;
    size_t failed_ = 0;
    size_t system_calls_ = 0;
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<size_t> message_entries_;  // datagrams per message
    std::vector<uint8_t> controls_;
};

}  // namespace zeq::relay
