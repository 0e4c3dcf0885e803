#pragma once

// Flow control between the players of a room. A recipient whose output
// passes the hold mark holds the players who send to it (their input is
// neither cut nor read) until it is back at the release mark: a fast sender
// and a reader that keeps up but is slower (one 16 MiB packet, say) then
// meet at the reader's pace instead of the reader being dropped. A
// backlogged reader that takes nothing for kSlowReaderGraceMs keeps its
// senders waiting for nothing and is dropped like one that overflows.
//
// Only the bookkeeping, by connection id: the server reads, writes, counts
// and watches the sockets, and asks this class when a sender stops or
// resumes being read. Not thread-safe: the relay's event loop owns it, like
// the connections it speaks of.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "relay/room_registry.h"

namespace zeq::relay {

class FlowControl {
public:
    // Whatever the queue limit, senders are held once this much waits: beyond
    // it the bytes wait as well in the kernel's socket buffers, without a copy
    // in the relay.
    static constexpr size_t kHoldAtMostBytes = size_t{1} << 20;
    static constexpr int64_t kSlowReaderGraceMs = 5000;

    // `queue_max_bytes` bounds each connection's output; `now_ms` is the
    // monotonic clock in milliseconds, read only when a backlog begins or a
    // backlogged recipient's socket takes bytes, never for an ordinary frame.
    FlowControl(size_t queue_max_bytes, std::function<int64_t()> now_ms);

    // Queued bytes above which a recipient holds its senders: half the queue
    // limit, at most kHoldAtMostBytes.
    size_t hold_mark() const { return hold_mark_; }
    // Queued bytes at or below which a backlogged recipient releases them.
    size_t release_mark() const { return hold_mark_ / 2; }

    // `recipient`'s output holds `queued_bytes` after frames of `sender` went
    // into it. Above the hold mark `sender` is held behind it; true when that
    // is new (it may be held behind other recipients already): the caller
    // counts the hold and stops reading `sender`.
    bool hold_if_backlogged(ConnectionId sender, ConnectionId recipient, size_t queued_bytes);

    // A write to `recipient` took its output from `queued_before` to
    // `queued_after` bytes. Back at the release mark it lets its senders go;
    // those it was the last to hold are appended to `resumed`, each once: the
    // caller reads them again.
    void after_write(ConnectionId recipient, size_t queued_before, size_t queued_after,
                     std::vector<ConnectionId>& resumed);

    // `id` is gone. The senders held behind it are let go as in after_write
    // (appended to `resumed`); as a sender it is forgotten and never resumed.
    void forget(ConnectionId id, std::vector<ConnectionId>& resumed);

    // Whether `sender` waits for at least one recipient.
    bool is_held(ConnectionId sender) const;
    // Whether `recipient` is backlogged and its socket has taken nothing for
    // kSlowReaderGraceMs by `now_ms`.
    bool stalled(ConnectionId recipient, int64_t now_ms) const;

private:
    struct Backlog {
        int64_t last_progress_ms = 0;       // when the socket last took bytes (or the backlog began)
        std::vector<ConnectionId> senders;  // held behind this recipient; a sender gone since stays until release
    };

    void release(ConnectionId recipient, std::vector<ConnectionId>& resumed);

    size_t hold_mark_;
    std::function<int64_t()> now_ms_;
    // Recipients above the hold mark since they last were at the release mark.
    std::unordered_map<ConnectionId, Backlog> backlogs_;
    // Live held senders: how many backlogs each waits for (never 0).
    std::unordered_map<ConnectionId, size_t> holds_;
};

}  // namespace zeq::relay
