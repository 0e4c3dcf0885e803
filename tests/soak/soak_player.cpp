#include "soak_player.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "hostbridge/hosted_types.h"
#include "multiplayer/transport_closer.h"
#include "soak_packet.h"

namespace zeq::soak {
namespace {

using network::MultiplayerResult;
using network::SendPacketResult;

constexpr auto kFrame = std::chrono::milliseconds(2);
constexpr double kReliablePerSecond = 25.0;
constexpr double kUnreliablePerSecond = 50.0;
constexpr double kMeanSecondsBetweenLeaves = 25.0;
constexpr Nanos kMs = 1000000;
constexpr Nanos kConnectLimit = 30000 * kMs;
// A sender holds back new reliable packets while this much of what it sent
// has not reached receivers that must get it: the library's send queue
// (32 MiB) and the receivers' reassembly budget (32 MiB) then never fill,
// where a full queue would split a packet and a full budget drop one.
constexpr uint64_t kInFlightLimit = 8u << 20;
// The largest unreliable packet: the relay's datagram payload limit (1200)
// less the peer packet header (33).
constexpr size_t kUnreliableMax = 1200 - 33;
constexpr size_t kReliableMax = 4u << 20;

// What a connect that close() cut short reports at the next poll.
bool is_closed_connect_report(const std::string& message) {
    return message == "Connection closed" || message == "Data-plane player slot metadata is invalid";
}

}  // namespace

SoakPlayer::SoakPlayer(PlayerPlan plan, DeliveryLedger& ledger, RoomRegroup& regroup, const std::atomic<int>& phase)
    : plan_(std::move(plan)), ledger_(ledger), regroup_(regroup), phase_(phase), random_(plan_.seed) {}

SoakPlayer::~SoakPlayer() { join(); }

void SoakPlayer::start() {
    thread_ = std::thread([this] { run(); });
}

void SoakPlayer::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SoakPlayer::run() {
    session_ = std::make_unique<network::MultiplayerSession>(*this);
    session_->set_network_simulation(plan_.network);
    Nanos last = now_ns();
    begin_connect(last);
    auto next = SteadyClock::now();
    for (;;) {
        const auto phase = static_cast<SoakPhase>(phase_.load());
        if (phase == SoakPhase::finish) {
            break;
        }
        const Nanos now = now_ns();
        frame(phase, now, static_cast<double>(now - last) / 1e9);
        last = now;
        // A frame that began before the drain was called may have sent; one
        // that began after it did not, and neither will any later frame.
        if ((phase == SoakPhase::drain || phase == SoakPhase::finish) && !quiet_) {
            quiet_ = true;
            ledger_.quiet(plan_.index);
        }
        // The game loop's frame pacing.
        next = std::max(next + kFrame, SteadyClock::now());
        std::this_thread::sleep_until(next);
    }
    ledger_.publish(plan_.index, PlayerView(), now_ns());
    session_->close();
    session_.reset();
}

void SoakPlayer::frame(SoakPhase phase, Nanos now, double frame_seconds) {
    if (phase == SoakPhase::play) {
        links_idle_ = false;  // before anything of this frame is sent
        nothing_held_ = false;
        in_room_ = false;
        nothing_partial_ = false;
        settled_ = false;
    }
    session_->poll();
    publish(now);
    if (phase != SoakPhase::play) {
        const network::MultiplayerStats link = session_->stats();
        links_idle_ = link.tcp_send_queue == 0 && link.udp_send_queue == 0 && link.simulated_sent.waiting == 0 &&
                      link.simulated_received.waiting == 0;
    }
    if (phase == SoakPhase::lull) {
        nothing_held_ = session_->held_packet_count() == 0 && session_->peer_packets().early_packet_count() == 0;
        connected_ = state_ == State::connected &&
                     session_->connection_status() == static_cast<int64_t>(network::ConnectionStatus::connected);
        in_room_ = connected_ && session_->session_nonce() != 0;
        uint64_t known = 0;
        for (const int32_t slot : session_->peer_slots()) {
            if (slot >= 0 && slot < 64) {
                known |= uint64_t{1} << slot;
            }
        }
        known_slots_ = known;
        nothing_partial_ = session_->stats().reassemblies_in_progress == 0;
        settled_ = links_idle_ && nothing_held_ && in_room_ && nothing_partial_;
    }
    if (state_ == State::connecting && now > connect_deadline_) {
        ledger_.fail(who() + ": a connect did not finish within 30 s");
        leave(now);
        state_ = State::away;
        rejoin_at_ = now + 1000 * kMs;
    }
    // A lull goes on with regroups and rejoins, so that every player gets
    // back into its room and what its session holds for the room's
    // announcement goes out; it only sends nothing new and leaves no more.
    if (phase != SoakPhase::play && phase != SoakPhase::lull) {
        return;
    }
    const uint64_t regroup = regroup_.epoch();
    if (regroup != regroup_seen_) {
        regroup_seen_ = regroup;
        if (state_ == State::connected) {
            ++stats_.regroup_leaves;
        }
        if (state_ == State::connected || state_ == State::connecting) {
            leave(now);
        }
        regroup_.left(regroup);
        state_ = State::regrouping;
    }
    switch (state_) {
    case State::regrouping:
        if (regroup_.everyone_left(regroup_seen_)) {
            state_ = State::away;
            // Everyone has closed, but a close lingers (up to kCloseLingerNs)
            // before the bridge hears of it. A player back in the room
            // sooner hears of the others' leaves after its own join, and
            // drops them from its room for the rest of its connection (the
            // host's announcement included), as a game would.
            rejoin_at_ = now + network::kCloseLingerNs + static_cast<Nanos>(300 + uniform() * 1200) * kMs;
        }
        break;
    case State::away:
        if (now >= rejoin_at_) {
            begin_connect(now);
        }
        break;
    case State::connecting:
        break;
    case State::connected:
        if (phase != SoakPhase::play) {
            break;
        }
        send_some(now, frame_seconds);
        if (uniform() < frame_seconds / kMeanSecondsBetweenLeaves) {
            ++stats_.leaves;
            leave(now);
            state_ = State::away;
            rejoin_at_ = now + static_cast<Nanos>(300 + uniform() * 2200) * kMs;
        }
        break;
    }
}

std::string SoakPlayer::unsettled_reason() const {
    std::string reason;
    const auto add = [&reason](bool fine, const std::string& what) {
        if (!fine) {
            reason += (reason.empty() ? "" : ", ") + what;
        }
    };
    add(links_idle_.load(), "links busy");
    add(nothing_held_.load(), "sends held or early data kept");
    std::string room = "not in its room with the session nonce";
    if (!in_room_.load()) {
        if (!connected_.load()) {
            room += " (not connected)";
        } else {
            room += " (connected, knows slots";
            const uint64_t known = known_slots_.load();
            for (int slot = 1; slot < 64; ++slot) {
                if ((known >> slot) & 1) {
                    room += " " + std::to_string(slot);
                }
            }
            room += ")";
        }
    }
    add(in_room_.load(), room);
    add(nothing_partial_.load(), "a split packet half put together");
    return reason;
}

void SoakPlayer::publish(Nanos now) {
    PlayerView view;
    view.connected = state_ == State::connected &&
                     session_->connection_status() == static_cast<int64_t>(network::ConnectionStatus::connected);
    if (view.connected) {
        view.nonce = session_->session_nonce();
        for (int32_t slot : session_->peer_slots()) {
            if (slot >= 1 && slot <= plan_.room_size) {
                view.peers.insert(index_of_slot(slot));
            }
        }
    }
    ledger_.publish(plan_.index, view, now);
}

void SoakPlayer::begin_connect(Nanos now) {
    hostbridge::HostedBootstrapContext context;
    context.launch_ticket = plan_.ticket;
    context.bootstrap_endpoint = plan_.bootstrap_endpoint;
    context.bootstrap_secret = plan_.bootstrap_secret;
    closed_while_connecting_ = false;
    const MultiplayerResult result = session_->connect_from_bootstrap(context);
    if (result != MultiplayerResult::ok) {
        ledger_.fail(who() + ": connect_from_bootstrap returned " + std::to_string(static_cast<int64_t>(result)) +
                     " (" + session_->last_error() + ")");
        state_ = State::away;
        rejoin_at_ = now + 1000 * kMs;
        return;
    }
    state_ = State::connecting;
    connect_deadline_ = now + kConnectLimit;
}

void SoakPlayer::leave(Nanos now) {
    closed_while_connecting_ = state_ == State::connecting;
    state_ = State::away;
    // The ledger hears of the leave before anything is torn down, so what
    // is in flight from here on counts as crossing the leave.
    ledger_.publish(plan_.index, PlayerView(), now);
    session_->close();
}

void SoakPlayer::send_some(Nanos now, double frame_seconds) {
    if (uniform() < frame_seconds * kReliablePerSecond) {
        send_one(now, 2);
    }
    if (uniform() < frame_seconds * kUnreliablePerSecond) {
        send_one(now, uniform() < 0.5 ? 0 : 1);
    }
}

size_t SoakPlayer::pick_size(int mode) {
    // Log-uniform within a band, so that every order of magnitude shows up.
    const auto between = [this](double low, double high) {
        return static_cast<size_t>(std::exp(std::log(low) + uniform() * (std::log(high) - std::log(low))));
    };
    if (mode != 2) {
        return std::clamp<size_t>(between(1, kUnreliableMax + 1), 1, kUnreliableMax);
    }
    const double band = uniform();
    const size_t size = band < 0.45    ? between(1, 256)
                        : band < 0.85  ? between(256, 65536)
                        : band < 0.985 ? between(65536, 1 << 20)
                                       : between(1 << 20, kReliableMax);
    return std::clamp<size_t>(size, 1, kReliableMax);
}

int64_t SoakPlayer::pick_target(const std::vector<int32_t>& peers, std::vector<int>& destinations) {
    const int32_t own = session_->unique_id();
    const double kind = uniform();
    destinations.clear();
    const bool host_known = own != 1 && std::find(peers.begin(), peers.end(), 1) != peers.end();
    if (kind >= 0.4 && kind < 0.6 && host_known) {
        destinations.push_back(index_of_slot(1));
        return 1;
    }
    if (kind >= 0.6 && kind < 0.9 && !peers.empty()) {
        const int32_t slot = peers[std::uniform_int_distribution<size_t>(0, peers.size() - 1)(random_)];
        destinations.push_back(index_of_slot(slot));
        return slot;
    }
    if (kind >= 0.9 && peers.size() >= 2) {
        const int32_t left_out = peers[std::uniform_int_distribution<size_t>(0, peers.size() - 1)(random_)];
        for (int32_t slot : peers) {
            if (slot != left_out) {
                destinations.push_back(index_of_slot(slot));
            }
        }
        return -static_cast<int64_t>(left_out);
    }
    // Broadcast: the relay hands it to every other member it has.
    for (int member = 0; member < plan_.room_size; ++member) {
        if (member + 1 != own) {
            destinations.push_back(plan_.room_first + member);
        }
    }
    return 0;
}

void SoakPlayer::send_one(Nanos now, int mode) {
    const size_t size = pick_size(mode);
    if (mode == 2 && ledger_.in_flight_bytes(plan_.index) + size > kInFlightLimit) {
        ++stats_.held_back;
        return;
    }
    std::vector<int32_t> peers;
    for (int32_t slot : session_->peer_slots()) {
        if (slot != session_->unique_id()) {
            peers.push_back(slot);
        }
    }
    std::vector<int> destinations;
    const int64_t target = pick_target(peers, destinations);
    const uint32_t sequence = ++sequence_;
    const std::vector<uint8_t> packet =
        make_packet(static_cast<uint8_t>(plan_.index), static_cast<uint8_t>(mode), sequence, size);
    const SendPacketResult result = session_->send_packet(target, packet, mode);
    if (result == SendPacketResult::ok) {
        if (mode == 2) {
            // Logged before the next poll, which is when the bytes leave.
            ledger_.sent_reliable(plan_.index, sequence, size, destinations, now);
        } else {
            ledger_.sent_unreliable(mode, size);
        }
    } else if (result == SendPacketResult::queue_full) {
        ++stats_.busy;
    } else {
        ledger_.fail(who() + ": send_packet(target " + std::to_string(target) + ", " + std::to_string(size) +
                     " bytes, mode " + std::to_string(mode) + ") returned " +
                     std::to_string(static_cast<int64_t>(result)) + " (" + session_->last_error() + ")");
    }
}

void SoakPlayer::connected(int32_t unique_id, const std::vector<int32_t>& peer_ids) {
    const int32_t expected_slot = plan_.index - plan_.room_first + 1;
    if (unique_id != expected_slot) {
        ledger_.fail(who() + ": connected as slot " + std::to_string(unique_id) + ", not " +
                     std::to_string(expected_slot));
    }
    if (static_cast<int>(peer_ids.size()) != plan_.room_size - 1) {
        ledger_.fail(who() + ": connected with " + std::to_string(peer_ids.size()) + " peers, not " +
                     std::to_string(plan_.room_size - 1));
    }
    ++stats_.joins;
    state_ = State::connected;
}

void SoakPlayer::packet_received(std::vector<uint8_t> packet, int32_t sender_peer, int32_t transfer_mode) {
    if (sender_peer < 1 || sender_peer > plan_.room_size) {
        ledger_.fail(who() + ": a packet from slot " + std::to_string(sender_peer) + ", outside the room");
        return;
    }
    ledger_.received(plan_.index, index_of_slot(sender_peer), transfer_mode, packet, now_ns());
}

void SoakPlayer::peer_disconnected(int32_t) { ++stats_.peer_departures; }

void SoakPlayer::connection_failed(const std::string& message) {
    if (closed_while_connecting_ && is_closed_connect_report(message)) {
        return;  // the connect we cut short by leaving
    }
    ++stats_.failed_connections;
    ledger_.fail(who() + ": connection_failed \"" + message + "\"");
    if (state_ != State::regrouping) {
        state_ = State::away;
        rejoin_at_ = now_ns() + 1000 * kMs;
    }
}

void SoakPlayer::server_disconnected(const std::string& message) {
    ++stats_.failed_connections;
    ledger_.fail(who() + ": server_disconnected \"" + message + "\"");
    if (state_ != State::regrouping) {
        state_ = State::away;
        rejoin_at_ = now_ns() + 1000 * kMs;
    }
}

}  // namespace zeq::soak
