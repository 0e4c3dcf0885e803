#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "network/network_simulation.h"
#include "network/network_transport.h"
#include "platform/monotonic_clock.h"

namespace zeq::network {

// A datagram chosen for reordering waits this much longer than its own
// delay, so that the datagrams sent after it overtake it.
inline constexpr int64_t kReorderHoldNs = 50000000;
// At most this many frames wait in each direction's delay line; a send
// beyond it is refused as a full send queue, and the receiving side stops
// reading from the server until the line has room.
inline constexpr size_t kMaxDelayedFrames = 4096;
inline constexpr uint64_t kMaxDelayedBytes = 33554432;

// 64-bit generator (splitmix64): the same seed gives the same decisions on
// every platform.
class SimulationRandom {
public:
    explicit SimulationRandom(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // Uniform in [0, 1).
    double unit();

private:
    uint64_t state_;
};

// One direction of a simulated link: frames go in with the time they were
// given and come out once their delay has passed.
//
// `ordered` (the TCP path) keeps the order of the frames: each one leaves no
// earlier than the one before it, and a bandwidth cap spaces them by their
// size. Otherwise (the UDP path) frames are lost, duplicated and reordered at
// the configured rates, and jitter alone may reorder them as well.
class DelayLine {
public:
    DelayLine(const NetworkSimulation& settings, bool ordered, uint64_t seed);

    // Takes the frame whether or not the line has room: the sender asks
    // has_room() first.
    void push(std::vector<uint8_t> frame, int64_t now);
    // The frame at the front if it is due at `now`.
    bool front_due(int64_t now) const { return !line_.empty() && line_.front().due <= now; }
    const std::vector<uint8_t>& front() const { return line_.front().frame; }
    void pop();
    // Removes the frame at the front and hands it over.
    std::vector<uint8_t> take_front();
    bool has_room() const { return line_.size() < kMaxDelayedFrames && bytes_ < kMaxDelayedBytes; }
    bool empty() const { return line_.empty(); }
    // Whether `frames` more frames of `bytes` bytes in all fit together.
    QueueRoom room_for(size_t frames, uint64_t bytes) const;
    void clear();
    const LinkSimulationCounters& counters() const { return counters_; }

private:
    struct Delayed {
        int64_t due = 0;
        std::vector<uint8_t> frame;
        size_t size = 0;  // the frame's size as it came in, whatever happens to the frame
    };
    int64_t draw_delay();
    void insert(Delayed delayed);

    NetworkSimulation settings_;
    bool ordered_;
    SimulationRandom random_;
    std::deque<Delayed> line_;  // by due time; equal times in arrival order
    uint64_t bytes_ = 0;
    int64_t link_free_at_ = 0;  // bandwidth: when the link has sent what it was given
    int64_t last_due_ = 0;      // ordered: the latest due time handed out
    LinkSimulationCounters counters_;
};

// Wraps a transport and impairs what is sent through it and what it
// receives, each direction on a delay line of its own, on `clock`.
class ConditionedTransport final : public NetworkTransport {
public:
    // `reliable`: the TCP path (order kept, bandwidth cap, no loss).
    ConditionedTransport(std::unique_ptr<NetworkTransport> inner, const NetworkSimulation& settings, bool reliable,
                         platform::MonotonicClock clock);

    bool connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel, std::string& error) override;
    bool poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) override;
    // A frame the inner transport would refuse as too large is refused here
    // at once, as the inner one would.
    SendStatus send(const std::vector<uint8_t>& frame, std::string& error) override;
    SendStatus check_frame_size(size_t size, std::string& error) const override {
        return inner_->check_frame_size(size, error);
    }
    // Frames wait on the delay line before the inner transport's queue, so
    // the line's room is what a group of frames needs.
    QueueRoom queue_room(size_t frames, uint64_t bytes) const override;
    // Closing sends the line as the link would: every frame still on it goes
    // to the inner transport now, in order, whatever its delay; then the
    // inner transport lingers in its own way.
    LingerStatus linger() override;
    void close() override;

    TransportState state() const override;
    uint8_t selected_envelope_version() const override { return inner_->selected_envelope_version(); }
    uint8_t player_slot() const override { return inner_->player_slot(); }
    uint8_t host_slot() const override { return inner_->host_slot(); }
    const std::vector<SlotAssignment>& player_slots() const override { return inner_->player_slots(); }
    // The queue depth counts the frames still on the delay line; the round
    // trip adds the simulated latency both ways.
    TransportStats stats() const override;

private:
    // Hands the due frames to the inner transport, in order, while it takes them.
    bool release_sent(int64_t now, std::string& error);

    std::unique_ptr<NetworkTransport> inner_;
    NetworkSimulation settings_;
    platform::MonotonicClock clock_;
    DelayLine sent_;
    DelayLine received_;
    std::string failure_;  // an inner send that failed; the next poll reports it
    bool failed_ = false;
    bool closing_ = false;  // lingering: the line goes out without waiting
};

}  // namespace zeq::network
