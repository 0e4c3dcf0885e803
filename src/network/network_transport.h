#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cancel_signal.h"

namespace zeq::network {

enum class TransportState : uint8_t {
    idle = 0,
    connecting = 1,
    connected = 2,
    failed = 3,
};

// Where and how a transport connects.
struct TransportEndpoint {
    std::string host;  // a name or an address
    uint16_t port = 0;
    std::string token;
    uint32_t payload_max_bytes = 0;  // UDP only; 0 = no own limit
    uint32_t frame_max_bytes = 0;    // TCP only; 0 = 65536
    uint8_t envelope_version = 0;    // UDP only; 0 = ask for none
};

// One entry of the room's slot roster.
struct SlotAssignment {
    std::string player_id;
    uint8_t slot = 0;

    bool operator==(const SlotAssignment& other) const { return slot == other.slot && player_id == other.player_id; }
    bool operator!=(const SlotAssignment& other) const { return !(*this == other); }
};

// What became of a frame handed to a transport's `send`. Only `ok` queued
// it; the message that goes with any other value is for people, never for
// deciding what to do.
enum class SendStatus : uint8_t {
    ok = 0,             // queued; a later poll writes it
    queue_full = 1,     // the send queue is full; the connection stays up
    not_connected = 2,  // the transport is not connected, or has failed
    too_large = 3,      // empty, or larger than the transport carries
};

// Whether a send queue takes a number of frames together.
enum class QueueRoom : uint8_t {
    now = 0,    // all of them fit now
    later = 1,  // they fit once what is queued has been written
    never = 2,  // together they are more than the queue ever holds
};

// What a link conditioner did to one direction of a transport's traffic.
struct LinkSimulationCounters {
    uint64_t lost = 0;        // dropped on purpose
    uint64_t duplicated = 0;  // extra copies made
    uint64_t reordered = 0;   // held back behind later ones
    uint64_t delayed = 0;     // went through the delay line
    uint64_t waiting = 0;     // in the delay line now
};

// What a transport can tell about itself, cheaply, at any time.
struct TransportStats {
    uint64_t send_queue_depth = 0;  // frames waiting to be written
    int64_t round_trip_us = -1;     // to the server; -1 = unknown
    uint64_t foreign_dropped = 0;   // datagrams of another session, kind or size
    // Set only when the transport's traffic is being impaired on purpose.
    const LinkSimulationCounters* simulated_sent = nullptr;
    const LinkSimulationCounters* simulated_received = nullptr;
};

// How far a transport that is being closed has come (see NetworkTransport::linger).
enum class LingerStatus : uint8_t {
    sending = 0,  // something is still on its way out
    done = 1,     // nothing is left to send (or nothing more can be): close it
};

// `size` bytes at `data`, owned by someone else.
struct FrameView {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Takes the frames of one poll one at a time, as they are cut (see
// NetworkTransport::poll_each).
class FrameVisitor {
public:
    virtual ~FrameVisitor() = default;
    // One whole frame, readable until the next call on the transport. False
    // stops the poll at once, and the transport is not touched again in it:
    // the visitor may have closed it and handed it to another thread.
    virtual bool visit(const uint8_t* data, size_t size) = 0;
};

// A connection to the data-plane server that moves opaque frames, each one
// DataPlaneEnvelope. `connect` blocks (it runs on a worker); afterwards one
// thread at a time calls `poll`, `send` and `close`, none of which waits.
class NetworkTransport {
public:
    virtual ~NetworkTransport() = default;

    // Connects, authenticates and learns the slots. On failure the state is
    // failed and `error` holds the reason. Raising `cancel` (nullptr: none)
    // from another thread ends every blocking step within a few tens of
    // milliseconds; the connect then fails with that step's text.
    virtual bool connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                         std::string& error) = 0;
    // Writes queued data, reads what has arrived and appends every complete
    // frame to `frames`. False means the transport has failed; a transport
    // that had failed before returns false without touching `error`.
    virtual bool poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) = 0;
    // The same as `poll`, except that the frames are views of bytes the
    // transport keeps: they stay valid until the next call on it. A stream
    // transport cuts them where they arrived instead of copying each out.
    virtual bool poll_views(std::vector<FrameView>& frames, std::string& error) {
        view_storage_.clear();
        const bool alive = poll(view_storage_, error);
        for (const std::vector<uint8_t>& frame : view_storage_) {
            frames.push_back({frame.data(), frame.size()});
        }
        return alive;
    }
    // The same as `poll_views`, except that each frame goes to `visitor` as
    // soon as it is cut: a stream transport reads its bytes once, instead of
    // once to cut them and again to take them apart. A frame that ends the
    // connection (the visitor closes the transport) does not stop the rest
    // of the batch; a visitor that returns false does, with `stopped` set.
    // Returns whether the transport was alive when it read: the frames it
    // read before failing are handed out first.
    virtual bool poll_each(FrameVisitor& visitor, std::string& error, bool& stopped) {
        stopped = false;
        std::vector<FrameView>& frames = visit_storage_;
        frames.clear();
        const bool alive = poll_views(frames, error);
        for (const FrameView& frame : frames) {
            if (!visitor.visit(frame.data, frame.size)) {
                stopped = true;
                return alive;
            }
        }
        return alive;
    }
    // True when the last poll read everything the connection held at that
    // moment, so that polling again at once would only find it empty. False
    // (the default) when more may be waiting, for example because the poll
    // stopped at its budget.
    virtual bool read_all_waiting() const { return false; }
    // Queues one frame; it is written by a later `poll`. Anything but ok
    // fills `error` and queues nothing.
    virtual SendStatus send(const std::vector<uint8_t>& frame, std::string& error) = 0;
    // Whether a frame of `size` bytes is one the transport carries at all
    // (ok), whatever its queue holds; too_large with the transport's text
    // otherwise, as `send` would answer.
    virtual SendStatus check_frame_size(size_t size, std::string& error) const {
        (void)error;
        return size == 0 ? SendStatus::too_large : SendStatus::ok;
    }
    // One step of closing without dropping what was sent: writes what is
    // queued and reads (and drops) what arrives, never waiting. Called again
    // while it answers `sending`; the caller closes the transport once it
    // answers `done` or its own time runs out. By default a poll, done once
    // the send queue is empty or the transport failed.
    virtual LingerStatus linger() {
        std::vector<std::vector<uint8_t>> dropped;
        std::string error;
        if (state() != TransportState::connected || !poll(dropped, error)) {
            return LingerStatus::done;
        }
        return stats().send_queue_depth == 0 ? LingerStatus::done : LingerStatus::sending;
    }
    // Whether `frames` more frames of `bytes` bytes in all would fit the send
    // queue, so that a caller can queue a group of frames whole or not at
    // all. A transport without a bound of its own always has room.
    virtual QueueRoom queue_room(size_t frames, uint64_t bytes) const {
        (void)frames;
        (void)bytes;
        return QueueRoom::now;
    }
    // Closes the socket and forgets the session; the state becomes idle.
    virtual void close() = 0;

    virtual TransportState state() const = 0;
    // The envelope version agreed with the server; 0 = none.
    virtual uint8_t selected_envelope_version() const = 0;
    virtual uint8_t player_slot() const = 0;
    virtual uint8_t host_slot() const = 0;
    virtual const std::vector<SlotAssignment>& player_slots() const = 0;
    virtual TransportStats stats() const { return TransportStats(); }

private:
    std::vector<std::vector<uint8_t>> view_storage_;  // behind the default poll_views
    std::vector<FrameView> visit_storage_;            // behind the default poll_each
};

}  // namespace zeq::network
