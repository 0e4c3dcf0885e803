// zeq-soak: a bounded soak run of the multiplayer and desktop paths against
// the reference peers. See soak.cmake for what it starts and
// delivery_ledger.h for what it checks. Exit status 0 only when every check
// passed.
//
//   zeq-soak [--seconds N] [--seed N]      (SOAK_SECONDS=N works too)
//   SOAK_NET="latency=40,jitter=15,loss=3,duplicate=1,reorder=2" (the default; "off"
//   for none): the simulated poor link of every other player
//   SOAK_HEAP_PROFILE=1: where this process's heap is held (by allocation
//   stack) at the start, middle and end samples, on standard error

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delivery_ledger.h"
#include "memory_trend.h"
#include "desktop/identifier.h"
#include "desktop_cycler.h"
#include "soak_heap.h"
#include "soak_options.h"
#include "soak_player.h"
#include "soak_processes.h"
#include "soak_report.h"
#include "soak_room.h"
#include "ticket_desk.h"

namespace zeq::soak {
namespace {

constexpr int kRooms = 2;
constexpr int kRoomSize = 4;
constexpr Nanos kSecond = 1000000000;
// How long a reliable packet may take before a leave no longer excuses its loss.
constexpr Nanos kDeliveryGrace = 15 * kSecond;
constexpr Nanos kDrainLimit = 30 * kSecond;
constexpr auto kSupervisorTick = std::chrono::milliseconds(50);
// A lull may wait for a regroup to end and its players to rejoin, and for
// a split packet whose sender left half-way to expire (30 s).
constexpr Nanos kLullLimit = 40 * kSecond;
// How long a lull stays settled before the memory is sampled: the TCP
// transport gives back the buffer of a burst once it has stayed empty for a
// second.
constexpr Nanos kQuietHold = 1500 * kSecond / 1000;
// A player back in its room may hear of another's old leave after its own
// join (a close lingers before the bridge hears of it) and drop that player
// for the rest of its connection, as the room rules say. When that player
// is the host, the session nonce never reaches it. A game reconnects the
// room then, and so does a lull: a room with a player connected but still
// without the nonce this long into the lull regroups, once.
constexpr Nanos kLullRegroupAfter = 10 * kSecond;
// A run this long must have enough samples (quiet points that settled,
// for zeq-soak's heap) to judge every trend.
constexpr int kJudgedRunSeconds = 300;

void say(const std::string& text) { std::fprintf(stderr, "zeq-soak: %s\n", text.c_str()); }

double seconds_between(Nanos from, Nanos to) { return static_cast<double>(to - from) / 1e9; }

class Soak {
public:
    explicit Soak(const SoakOptions& options) : options_(options), random_(options.seed) {}

    int run();

private:
    bool start_everything();
    void play();
    void drain();
    // start, middle and end fill the table. The peers' trend is judged by
    // every sample from warm-up to the end of play (start, middle, quiet and
    // regular); this process's by the samples at quiet points (start,
    // middle, quiet and end), where it carries no packets on their way.
    enum class Sample { start, middle, quiet, regular, end };
    void sample_memory(Sample when, bool settled = true);
    // Pauses play until nothing is in flight and nothing is held for an
    // announcement, for kQuietHold in a row (or until kLullLimit passes),
    // and samples the memory there; false when it did not settle.
    bool lull(Sample when);
    bool settled();
    void finish_and_report();
    Nanos random_between(Nanos low, Nanos high) { return std::uniform_int_distribution<Nanos>(low, high)(random_); }

    const SoakOptions options_;
    std::mt19937_64 random_;
    std::string bootstrap_secret_ = desktop::generate_identifier();
    std::string relay_secret_ = desktop::generate_identifier() + desktop::generate_identifier();
    PeerPrograms peers_;
    TicketDesk desk_;
    DeliveryLedger ledger_{kRooms * kRoomSize, kDeliveryGrace};
    std::atomic<int> phase_{static_cast<int>(SoakPhase::play)};
    std::vector<std::unique_ptr<RoomRegroup>> regroups_;
    std::vector<std::unique_ptr<SoakPlayer>> players_;
    std::unique_ptr<DesktopCycler> desktop_;
    SoakSummary summary_;
    Nanos started_ = 0;
    Nanos play_ended_ = 0;
    Nanos drain_ended_ = 0;
};

bool Soak::start_everything() {
    std::vector<SeatPlan> seats;
    for (int room = 0; room < kRooms; ++room) {
        const std::string room_id = std::string("room-") + static_cast<char>('a' + room);
        for (int member = 0; member < kRoomSize; ++member) {
            const std::string player = std::string(1, static_cast<char>('a' + room)) + std::to_string(member + 1);
            seats.push_back({room_id, player, "ticket-" + player + "-" + desktop::generate_identifier()});
        }
    }
    std::string error;
    if (!peers_.start(seats, bootstrap_secret_, relay_secret_, error)) {
        say("could not start the peer programs: " + error);
        say(peers_.log_tails());
        return false;
    }
    if (!desk_.start(peers_.desk_bootstrap(), peers_.bridge_bootstrap(), bootstrap_secret_, error)) {
        say("could not serve the bootstrap pipe: " + error);
        return false;
    }
    for (int room = 0; room < kRooms; ++room) {
        regroups_.push_back(std::make_unique<RoomRegroup>(kRoomSize));
    }
    for (size_t i = 0; i < seats.size(); ++i) {
        PlayerPlan plan;
        plan.index = static_cast<int>(i);
        plan.room_first = static_cast<int>(i) / kRoomSize * kRoomSize;
        plan.room_size = kRoomSize;
        plan.ticket = seats[i].ticket;
        plan.bootstrap_endpoint = peers_.desk_bootstrap();
        plan.bootstrap_secret = bootstrap_secret_;
        plan.seed = options_.seed * 1000003u + i;
        if (i % 2 == 1) {
            plan.network = options_.network;
            plan.network.seed = plan.seed;
        }
        players_.push_back(std::make_unique<SoakPlayer>(plan, ledger_, *regroups_[i / kRoomSize], phase_));
    }
    for (auto& player : players_) {
        player->start();
    }
    desktop_ = std::make_unique<DesktopCycler>(peers_.desktop_endpoint(), options_.seed ^ 0xD5u, ledger_);
    desktop_->start();
    return true;
}

void Soak::sample_memory(Sample when, bool settled) {
    const size_t at = when == Sample::start ? 0 : when == Sample::middle ? 1 : 2;
    if (when == Sample::start || when == Sample::middle || when == Sample::end) {
        summary_.heap.rss_found_kib[at] = rss_kib(::getpid());
        summary_.heap.ledger_entries[at] = static_cast<long>(ledger_.entries());
        if (options_.heap_profile) {
            say(std::string("heap profile at the ") + (at == 0 ? "start" : at == 1 ? "middle" : "end") + ":");
            print_heap_profile(90);
        }
    }
    // Multi-MiB packets freed on eight player threads leave the arenas
    // fragmented, and glibc keeps what it can reuse; VmRSS then follows the
    // allocator, not what the process holds (shown beside it as heap in use).
    return_free_heap();
    std::vector<long> values = {rss_kib(::getpid()), heap_in_use_kib()};
    for (const PeerProcess& process : peers_.processes()) {
        values.push_back(rss_kib(process.pid));
    }
    if (summary_.memory.empty()) {
        // This process carries the players' packets in flight (up to 4 MiB
        // each, and their reassembly), so its memory swings by tens of MiB
        // during play: it is judged at the quiet points only, by its heap in
        // use. Its VmRSS there is shown beside it: the sanitizer's allocator
        // keeps pages that multi-MiB blocks freed on eight threads leave
        // behind, and that rises by a MiB or two a minute while the heap in
        // use stays flat.
        summary_.memory.emplace_back();
        summary_.memory.back().process = "zeq-soak";
        summary_.memory.back().quiet_points = true;
        summary_.memory.back().judged = false;
        summary_.memory.emplace_back();
        summary_.memory.back().process = "zeq-soak heap in use";
        summary_.memory.back().quiet_points = true;
        for (const PeerProcess& process : peers_.processes()) {
            summary_.memory.emplace_back();
            summary_.memory.back().process = process.name;
        }
    }
    const double minutes = seconds_between(started_, now_ns()) / 60;
    for (size_t i = 0; i < values.size(); ++i) {
        MemoryRow& row = summary_.memory[i];
        const bool quiet_point = when != Sample::regular && settled;
        if (row.quiet_points ? quiet_point : when != Sample::end) {
            row.samples.push_back({minutes, values[i]});
        }
        if (when == Sample::start || when == Sample::middle || when == Sample::end) {
            (when == Sample::start ? row.start_kib : when == Sample::middle ? row.middle_kib : row.end_kib) = values[i];
        }
    }
}

bool Soak::settled() {
    return ledger_.required_pending() == 0 &&
           std::all_of(players_.begin(), players_.end(),
                       [](const std::unique_ptr<SoakPlayer>& player) { return player->settled(); });
}

bool Soak::lull(Sample when) {
    phase_ = static_cast<int>(SoakPhase::lull);
    const Nanos began = now_ns();
    const Nanos limit = began + kLullLimit;
    Nanos settled_since = 0;
    bool quiet = false;
    std::vector<bool> regrouped(kRooms, false);
    for (Nanos now = now_ns(); now < limit; now = now_ns()) {
        if (now - began >= kLullRegroupAfter) {
            for (const auto& player : players_) {
                const size_t room = static_cast<size_t>(player->room_first() / kRoomSize);
                if (player->out_of_room() && !regrouped[room]) {
                    regrouped[room] = true;
                    ++summary_.lull_regroups;
                    regroups_[room]->request();
                }
            }
        }
        if (!settled()) {
            settled_since = 0;
        } else if (settled_since == 0) {
            settled_since = now;
        } else if (now - settled_since >= kQuietHold) {
            quiet = true;
            break;
        }
        std::this_thread::sleep_for(kSupervisorTick);
    }
    sample_memory(when, quiet);
    ++summary_.lulls;
    if (!quiet) {
        ++summary_.lulls_unsettled;
        std::string why = std::to_string(ledger_.required_pending()) + " required packets on their way";
        for (const auto& player : players_) {
            if (!player->settled()) {
                why += "; " + player->name() + ": " + player->unsettled_reason();
            }
        }
        say("a lull at " + std::to_string((now_ns() - started_) / kSecond) + " s did not settle: " + why);
    }
    phase_ = static_cast<int>(SoakPhase::play);
    return quiet;
}

void Soak::play() {
    const Nanos end = started_ + options_.seconds * kSecond;
    const Nanos warmed_up = started_ + options_.seconds * kSecond / 10;
    // Regroups: the first after a fifth of the run (at least 15 s in), then every 30 to 50 s.
    const Nanos first_regroup = std::max<Nanos>(15 * kSecond, options_.seconds * kSecond / 5);
    std::vector<Nanos> next_regroup;
    for (int room = 0; room < kRooms; ++room) {
        next_regroup.push_back(started_ + first_regroup + random_between(0, 10 * kSecond));
    }
    Nanos next_sweep = started_ + kSecond;
    Nanos next_progress = started_ + 60 * kSecond;
    const Nanos half_way = started_ + options_.seconds * kSecond / 2;
    // About 120 samples for the trend, whatever the length of the run.
    const Nanos sample_every = std::clamp<Nanos>(options_.seconds * kSecond / 120, kSecond, 15 * kSecond);
    // Quiet points from warm-up on: ten in a run, at most a minute and at
    // least 15 s apart.
    const Nanos lull_every = std::clamp<Nanos>(options_.seconds * kSecond / 10, 15 * kSecond, 60 * kSecond);
    Nanos next_sample = 0;
    Nanos next_lull = warmed_up;
    bool memory_sampled = false;
    bool middle_sampled = false;
    for (Nanos now = now_ns(); now < end; now = now_ns()) {
        if (now >= next_lull) {
            const Sample when = !memory_sampled                      ? Sample::start
                                : !middle_sampled && now >= half_way ? Sample::middle
                                                                     : Sample::quiet;
            lull(when);
            memory_sampled = true;
            middle_sampled = middle_sampled || when == Sample::middle;
            next_lull = now_ns() + lull_every;
            next_sample = now_ns() + sample_every;
        } else if (memory_sampled && now >= next_sample) {
            sample_memory(Sample::regular);
            next_sample = now + sample_every;
        }
        for (int room = 0; room < kRooms; ++room) {
            if (now >= next_regroup[static_cast<size_t>(room)]) {
                regroups_[static_cast<size_t>(room)]->request();
                next_regroup[static_cast<size_t>(room)] = now + random_between(30 * kSecond, 50 * kSecond);
            }
        }
        if (now >= next_sweep) {
            ledger_.sweep(now);
            next_sweep = now + kSecond;
            const std::string gone = peers_.ended();
            if (!gone.empty()) {
                ledger_.fail("ended during the run: " + gone);
                break;
            }
        }
        if (now >= next_progress) {
            const ModeCounts reliable = ledger_.mode_counts(2);
            say(std::to_string((now - started_) / kSecond) + " s: " + std::to_string(reliable.sent) +
                " reliable packets sent so far");
            next_progress = now + 60 * kSecond;
        }
        std::this_thread::sleep_for(kSupervisorTick);
    }
    if (!memory_sampled) {
        lull(Sample::start);
    }
    // The last quiet point, with everyone back in the room.
    lull(Sample::end);
}

void Soak::drain() {
    phase_ = static_cast<int>(SoakPhase::drain);
    desktop_->stop();
    // Drained once every player's game loop has stopped sending and what
    // they sent on standing links has arrived; a player that was half-way
    // through a frame of play as the phase changed may still send.
    const Nanos limit = now_ns() + kDrainLimit;
    while (!ledger_.drained() && now_ns() < limit) {
        std::this_thread::sleep_for(kSupervisorTick);
    }
    if (!ledger_.drained()) {
        say("the drain ended at its limit with " + std::to_string(ledger_.required_pending()) +
            " required packets still on the way");
    }
}

void Soak::finish_and_report() {
    // Judged while every link still stands: what is required and missing now is lost.
    ledger_.finish(now_ns());
    phase_ = static_cast<int>(SoakPhase::finish);
    for (auto& player : players_) {
        player->join();
    }
    desk_.stop();
    if (!desk_.problems().empty()) {
        ledger_.fail("bootstrap desk: " + desk_.problems());
    }
    const std::string gone = peers_.ended();
    if (!gone.empty()) {
        ledger_.fail("ended before the stop: " + gone);
    }
    const std::string stopped = peers_.stop_all();
    if (!stopped.empty()) {
        ledger_.fail("stopping the peers: " + stopped);
    }
    for (MemoryRow& row : summary_.memory) {
        const TrendLimits limits = row.quiet_points ? quiet_point_limits() : TrendLimits{};
        row.trend = judge_memory_trend(row.samples, limits);
        if (row.quiet_points) {
            // Only the quiet points that settled tell: the start, middle and
            // end samples are those, not the lulls that ran out unsettled.
            quiet_point_totals(row.samples, row.start_kib, row.middle_kib, row.end_kib);
        }
        if (!row.judged) {
            continue;
        }
        if (!row.trend.judged && options_.seconds >= kJudgedRunSeconds) {
            // A leak must not pass for want of samples (a shorter run is
            // shown unjudged: "-" in its trend column).
            ledger_.fail("memory of " + row.process + " could not be judged: " + std::to_string(row.samples.size()) +
                         " samples" + (row.quiet_points ? " (quiet points that settled)" : "") +
                         ", too few for its trend");
        }
        if (!row.within_total()) {
            ledger_.fail("memory of " + row.process + " grew from " + std::to_string(row.start_kib) + " KiB to " +
                         std::to_string(row.end_kib) + " KiB (limit +" +
                         std::to_string(rss_growth_limit_kib(row.start_kib)) + " KiB)");
        }
        if (row.trend.growing) {
            ledger_.fail("memory of " + row.process + " keeps growing: " + describe_trend(row.trend, limits));
        }
    }
    summary_.seconds = options_.seconds;
    summary_.seed = options_.seed;
    summary_.play_seconds = seconds_between(started_, play_ended_);
    summary_.drain_seconds = seconds_between(play_ended_, drain_ended_);
    for (int mode = 0; mode < 3; ++mode) {
        summary_.modes[mode] = ledger_.mode_counts(mode);
    }
    summary_.reliable = ledger_.reliable_counts();
    for (const auto& player : players_) {
        const PlayerStats s = player->stats();
        summary_.players.joins += s.joins;
        summary_.players.leaves += s.leaves;
        summary_.players.regroup_leaves += s.regroup_leaves;
        summary_.players.peer_departures += s.peer_departures;
        summary_.players.busy += s.busy;
        summary_.players.held_back += s.held_back;
        summary_.players.failed_connections += s.failed_connections;
    }
    for (const auto& regroup : regroups_) {
        summary_.regroups += regroup->count();
    }
    summary_.desktop = desktop_->stats();
    summary_.tickets_forwarded = desk_.forwarded();
    summary_.tickets_reissued = desk_.reissued();
    if (summary_.reliable.required == 0 || summary_.desktop.cycles == 0) {
        ledger_.fail("the run proved nothing: no required reliable packet or no desktop cycle");
    }
    summary_.failures = ledger_.failures(summary_.failure_total);
}

int Soak::run() {
    say("seed " + std::to_string(options_.seed) + ", " + std::to_string(options_.seconds) + " s");
    say(options_.network.active()
            ? "odd players on a simulated link: " + network::describe_network_simulation(options_.network)
            : std::string("no simulated link"));
    if (!start_everything()) {
        return 1;
    }
    started_ = now_ns();
    play();
    play_ended_ = now_ns();
    drain();
    drain_ended_ = now_ns();
    finish_and_report();
    std::fputs(format_summary(summary_).c_str(), stdout);
    const bool passed = summary_.failure_total == 0;
    if (!passed) {
        std::fputs(peers_.log_tails().c_str(), stdout);
    }
    std::printf("zeq-soak: %s\n", passed ? "PASSED" : "FAILED");
    std::fflush(stdout);
    return passed ? 0 : 1;
}

}  // namespace
}  // namespace zeq::soak

int main(int argc, char** argv) {
    using namespace zeq::soak;
    SoakOptions options;
    std::string error;
    if (!parse_soak_options(std::vector<std::string>(argv + 1, argv + argc), std::getenv("SOAK_SECONDS"), options,
                            error)) {
        std::fprintf(stderr, "zeq-soak: %s\n%s\n", error.c_str(), soak_usage());
        return 2;
    }
    options.heap_profile = std::getenv("SOAK_HEAP_PROFILE") != nullptr;
    if (!parse_soak_network(std::getenv("SOAK_NET"), options, error)) {
        std::fprintf(stderr, "zeq-soak: %s\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::printf("%s\n", soak_usage());
        return 0;
    }
    if (!options.seed_given) {
        options.seed = static_cast<uint64_t>(now_ns());
    }
    Soak soak(options);
    return soak.run();
}
