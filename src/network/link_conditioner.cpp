/*
 * Simulates a poor network link around another transport. Each direction runs through a DelayLine,
 * a deque kept sorted by due time, and ConditionedTransport moves frames across it on each call.
 * send() stamps outgoing frames with the clock and puts them on the sent line. poll() first hands
 * the due sent frames to the inner transport, then reads its arrivals onto the received line and
 * returns those now due. Each line draws from its own seeded SimulationRandom, so one seed replays
 * the same losses and delays.
 */
#include "network/link_conditioner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace zeq::network {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr size_t kTcpLengthPrefixBytes = 4;

// Separate streams for the two directions of the two paths.
constexpr uint64_t kSentStream = 0x5bd1e9955bd1e995ULL;
constexpr uint64_t kReceivedStream = 0x2545f4914f6cdd1dULL;
constexpr uint64_t kReliableStream = 0x9e3779b97f4a7c15ULL;

// True with probability percent/100: 0 never fires and 100 always does, since the draw stays in
// [0, 100).
bool chance(SimulationRandom& random, double percent) {
    // Always drawn, so that one setting does not shift the others' decisions.
    const double draw = random.unit() * 100;
    return draw < percent;
}

}  // namespace

uint64_t SimulationRandom::next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t value = state_;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Keeps the top 53 bits and scales them by 2^-53, so every result is a double exactly
// representable in [0, 1).
double SimulationRandom::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

DelayLine::DelayLine(const NetworkSimulation& settings, bool ordered, uint64_t seed)
    : settings_(settings), ordered_(ordered), random_(seed) {}

// Latency plus a jitter spread evenly over ±jitter_ms, floored at zero, in nanoseconds: latency
// 100, jitter 20 and a draw of 0.75 give 110 ms, or 110000000 ns; latency 5, jitter 20 and a draw
// of 0 give -15, floored to 0.
int64_t DelayLine::draw_delay() {
    const double jitter = settings_.jitter_ms * (2 * random_.unit() - 1);
    const double delay_ms = std::max(0.0, settings_.latency_ms + jitter);
    return static_cast<int64_t>(std::llround(delay_ms * kNsPerMs));
}

void DelayLine::push(std::vector<uint8_t> frame, int64_t now) {
    if (ordered_) {
        int64_t sent_at = now;
        // Each frame starts once the link has finished the previous one: 996 bytes plus the 4-byte
        // prefix is 8000 bits, and at 1000 kbit/s that is 8000 * 1e6 / 1000 = 8000000 ns.
        if (settings_.bandwidth_kbps > 0) {
            const double bits = static_cast<double>(frame.size() + kTcpLengthPrefixBytes) * 8;
            const int64_t transmit = static_cast<int64_t>(bits * 1e6 / settings_.bandwidth_kbps);
            link_free_at_ = std::max(link_free_at_, now) + transmit;
            sent_at = link_free_at_;
        }
        // The maximum keeps order: a frame whose jitter draws a shorter delay than its
        // predecessor's still leaves no earlier than it.
        last_due_ = std::max(last_due_, sent_at + draw_delay());
        ++counters_.delayed;
        insert(Delayed{last_due_, std::move(frame)});
        return;
    }
    const bool lost = chance(random_, settings_.loss_percent);
    const bool duplicated = chance(random_, settings_.duplicate_percent);
    const bool reordered = chance(random_, settings_.reorder_percent);
    // Both delays are drawn even when the frame is lost or not copied, so every frame takes five
    // draws and later frames see the same stream.
    const int64_t delay = draw_delay();
    const int64_t copy_delay = draw_delay();
    if (lost) {
        ++counters_.lost;
        return;
    }
    if (duplicated) {
        ++counters_.duplicated;
        ++counters_.delayed;
        // The copy gets its own delay, so it may arrive before or after the original.
        insert(Delayed{now + copy_delay, frame});
    }
    if (reordered) {
        ++counters_.reordered;
    }
    ++counters_.delayed;
    insert(Delayed{now + delay + (reordered ? kReorderHoldNs : 0), std::move(frame)});
}

void DelayLine::insert(Delayed delayed) {
    delayed.size = delayed.frame.size();
    bytes_ += delayed.size;
    ++counters_.waiting;
    // upper_bound puts the entry after all entries with the same due time. The size is stored so
    // pop() subtracts exactly what was added.
    const auto after = std::upper_bound(line_.begin(), line_.end(), delayed.due,
                                        [](int64_t due, const Delayed& entry) { return due < entry.due; });
    line_.insert(after, std::move(delayed));
}

void DelayLine::pop() {
    bytes_ -= line_.front().size;
    --counters_.waiting;
    line_.pop_front();
}

std::vector<uint8_t> DelayLine::take_front() {
    std::vector<uint8_t> frame = std::move(line_.front().frame);
    pop();
    return frame;
}

// Only waiting is reset; the lost, duplicated and delayed totals and the random stream run on
// across clears.
void DelayLine::clear() {
    line_.clear();
    bytes_ = 0;
    counters_.waiting = 0;
    link_free_at_ = 0;
    last_due_ = 0;
}

ConditionedTransport::ConditionedTransport(std::unique_ptr<NetworkTransport> inner, const NetworkSimulation& settings,
                                           bool reliable, platform::MonotonicClock clock)
    : inner_(std::move(inner)),
      settings_(settings),
      clock_(std::move(clock)),
      sent_(settings, reliable, settings.seed ^ kSentStream ^ (reliable ? kReliableStream : 0)),
      received_(settings, reliable, settings.seed ^ kReceivedStream ^ (reliable ? kReliableStream : 0)) {}

bool ConditionedTransport::connect(const TransportEndpoint& endpoint, const platform::CancelSignal* cancel,
                                   std::string& error) {
    sent_.clear();
    received_.clear();
    failed_ = false;
    closing_ = false;
    failure_.clear();
    return inner_->connect(endpoint, cancel, error);
}

// never when the group alone exceeds a cap, so waiting cannot help; later when it fits only after
// the line drains.
QueueRoom DelayLine::room_for(size_t frames, uint64_t bytes) const {
    if (frames > kMaxDelayedFrames || bytes > kMaxDelayedBytes) {
        return QueueRoom::never;
    }
    if (line_.size() + frames > kMaxDelayedFrames || bytes_ + bytes > kMaxDelayedBytes) {
        return QueueRoom::later;
    }
    return QueueRoom::now;
}

QueueRoom ConditionedTransport::queue_room(size_t frames, uint64_t bytes) const {
    return sent_.room_for(frames, bytes);
}

SendStatus ConditionedTransport::send(const std::vector<uint8_t>& frame, std::string& error) {
    if (failed_ || inner_->state() != TransportState::connected) {
        error = "Transport is not connected";
        return SendStatus::not_connected;
    }
    // Checked before the line, so an oversized frame gets the inner transport's own status and
    // never waits on the line.
    const SendStatus size_status = inner_->check_frame_size(frame.size(), error);
    if (size_status != SendStatus::ok) {
        return size_status;
    }
    if (!sent_.has_room()) {
        error = "Simulated link send queue is full";
        return SendStatus::queue_full;
    }
    sent_.push(frame, clock_());
    return SendStatus::ok;
}

bool ConditionedTransport::release_sent(int64_t now, std::string& error) {
    // Closing: everything on the line is due.
    const int64_t due = closing_ ? INT64_MAX : now;
    while (sent_.front_due(due)) {
        std::string refused;
        // The frame is popped only after the inner transport takes it, so a full inner queue
        // leaves it first on the line.
        switch (inner_->send(sent_.front(), refused)) {
        case SendStatus::ok:
            break;
        case SendStatus::queue_full:
            return true;  // it stays first in line for a later poll
        case SendStatus::too_large:
            // send() refuses such frames before they reach the line.
            break;
        case SendStatus::not_connected:
            error = refused;
            return false;
        }
        sent_.pop();
    }
    return true;
}

LingerStatus ConditionedTransport::linger() {
    if (failed_) {
        return LingerStatus::done;
    }
    // With closing_ set, release_sent ignores the time passed and sends everything; arrivals are
    // discarded since nothing will read them.
    closing_ = true;
    received_.clear();
    std::string error;
    if (!release_sent(0, error)) {
        failed_ = true;
        return LingerStatus::done;
    }
    if (sent_.empty()) {
        return inner_->linger();
    }
    // Frames left on the line wait for room in the inner queue: a poll
    // writes it out (what arrives meanwhile is dropped), and the inner
    // transport lingers only once the whole line is in its queue.
    std::vector<std::vector<uint8_t>> dropped;
    if (!inner_->poll(dropped, error)) {
        failed_ = true;
        return LingerStatus::done;
    }
    return LingerStatus::sending;
}

bool ConditionedTransport::poll(std::vector<std::vector<uint8_t>>& frames, std::string& error) {
    if (failed_) {
        return false;
    }
    const int64_t now = clock_();
    if (!release_sent(now, error)) {
        failed_ = true;
        return false;
    }
    // A full receive line leaves the data with the server until it has room.
    if (received_.has_room()) {
        // Arrivals are stamped with this poll's time, so a frame's delay starts when it is read
        // from the inner transport.
        std::vector<std::vector<uint8_t>> arrived;
        if (!inner_->poll(arrived, error)) {
            failed_ = true;
            return false;
        }
        for (std::vector<uint8_t>& frame : arrived) {
            received_.push(std::move(frame), now);
        }
    }
    while (received_.front_due(now)) {
        frames.push_back(received_.take_front());
    }
    return true;
}

void ConditionedTransport::close() {
    sent_.clear();
    received_.clear();
    closing_ = false;
    inner_->close();
}

TransportState ConditionedTransport::state() const { return failed_ ? TransportState::failed : inner_->state(); }

TransportStats ConditionedTransport::stats() const {
    TransportStats stats = inner_->stats();
    stats.send_queue_depth += sent_.counters().waiting;
    // A negative round trip passes through untouched; otherwise 50 ms latency adds 50 * 2000 =
    // 100000 us.
    if (stats.round_trip_us >= 0) {
        stats.round_trip_us += static_cast<int64_t>(std::llround(settings_.latency_ms * 2000));
    }
    stats.simulated_sent = &sent_.counters();
    stats.simulated_received = &received_.counters();
    return stats;
}

}  // namespace zeq::network
