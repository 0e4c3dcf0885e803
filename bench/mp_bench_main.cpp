// zeq-multiplayer-bench: the multiplayer data-path figures, each beside a
// reference measured in the same run, printed as one Markdown table.
//   zeq-multiplayer-bench [--seconds S] [--only N] [--ours-only]
//     S: length of each rate phase (2); N: run only figure N (4 to 9), for profiling;
//     --ours-only skips the references of figure 4 (profiling the session alone)
// Progress goes to standard error; the table to standard output.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "mp_bench_support.h"
#include "mp_figures.h"

namespace {

using namespace zeq::bench;

// Table rows in print order, filled by add and directly by figure 9. all_ran turns false on any
// failed measurement and decides the exit code.
std::vector<Row> rows;
bool all_ran = true;

// Runs one measurement; a failure becomes the cell's text.
bool run(const char* name, const std::function<bool(std::string&)>& body, std::string& failure) {
    // The name goes to standard error before the body runs, so a hang shows which measurement it
    // is stuck in.
    std::fprintf(stderr, "running %s...\n", name);
    std::string error;
    if (body(error)) {
        // Clearing on success keeps an earlier figure's failure text out of this cell.
        failure.clear();
        return true;
    }
    std::fprintf(stderr, "  %s failed: %s\n", name, error.c_str());
    // On failure the cell shows this text instead of a figure, and the run goes on to the next
    // measurement.
    failure = "failed: " + error;
    all_ran = false;
    return false;
}

// Formats a rate followed by its loss percentage, for the unreliable rows.
std::string with_loss(double rate, double loss) {
    return format_number(rate, 0) + " (loss " + format_number(loss, 1) + "%)";
}

// Appends one row. Each side shows its figure if it ran, otherwise its failure text; the ratio is
// filled only when both sides ran, otherwise it is "-".
void add(std::string figure, bool ours_ran, const std::string& ours_failure, std::string ours, bool reference_ran,
         const std::string& reference_failure, std::string reference, double ours_value, double reference_value) {
    rows.push_back({std::move(figure), ours_ran ? std::move(ours) : ours_failure,
                    reference_ran ? std::move(reference) : reference_failure,
                    ours_ran && reference_ran ? format_ratio(ours_value, reference_value) : "-"});
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int only = 0;
    bool ours_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            // atof gives 0 for text that is not a number, and the check below turns 0 or a
            // negative length back into the default of 2 seconds.
            seconds = std::atof(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            // 0 means every figure. A number outside 4 to 9 matches no figure, so only the table
            // header prints.
            only = std::atoi(argv[++i]);
        } else if (arg == "--ours-only") {
            ours_only = true;
        } else {
            // An unknown flag, or --seconds or --only without a value, prints usage and exits with
            // 2.
            std::fprintf(stderr, "usage: zeq-multiplayer-bench [--seconds S] [--only N] [--ours-only]\n");
            return 2;
        }
    }
    if (seconds <= 0) {
        seconds = 2;
    }

    const auto wanted = [&](int figure) { return only == 0 || only == figure; };
    // Failure texts for the first, second and third measurement of the current figure, reused by
    // every figure; each run call overwrites its own.
    std::string f1, f2, f3;

    // 4. Reliable throughput.
    if (wanted(4)) {
        double ours_mb = 0, raw_mb = 0, enet_mb = 0;
        const bool ours_ok = run(
            "reliable 16 MiB (session via relay)",
            [&](std::string& e) { return session_reliable_throughput(ours_mb, e); }, f1);
        // Preset so that, with --ours-only, the references that && skips show "skipped" instead of
        // stale or empty text.
        f2 = f3 = "skipped";
        const bool raw_ok = !ours_only && run(
                                              "reliable 16 MiB (raw TCP forwarder)",
                                              [&](std::string& e) { return raw_tcp_throughput(raw_mb, e); }, f2);
        const bool enet_ok =
            !ours_only &&
            run(
                "reliable 16 MiB (ENet)", [&](std::string& e) { return enet_reliable_throughput(enet_mb, e); }, f3);
        add("4. Reliable 16 MiB, player 2 -> 3, MB/s (median of 5) vs raw TCP forwarder, 32 KiB "
            "frames "
            "(target >= 60%)",
            ours_ok, f1, format_number(ours_mb, 1), raw_ok, f2, format_number(raw_mb, 1), ours_mb, raw_mb);
        // Both rows of figure 4 share the session's result; only the reference differs.
        add("4. Reliable 16 MiB, MB/s vs ENet reliable packet (no relay)", ours_ok, f1, format_number(ours_mb, 1),
            enet_ok, f3, format_number(enet_mb, 1), ours_mb, enet_mb);
    }

    // 5. Unreliable rate.
    if (wanted(5)) {
        UnreliableRate ours_rate, raw_rate, enet_rate;
        const bool ours_u = run(
            "unreliable 100 B (session via relay)",
            [&](std::string& e) { return session_unreliable_rate(seconds, ours_rate, e); }, f1);
        // Unlike figure 4, these references run even with --ours-only.
        const bool raw_u = run(
            "unreliable 100 B (raw UDP forwarder)", [&](std::string& e) { return raw_udp_rate(seconds, raw_rate, e); },
            f2);
        const bool enet_u = run(
            "unreliable 100 B (ENet)", [&](std::string& e) { return enet_unreliable_rate(seconds, enet_rate, e); }, f3);
        add("5. Unreliable 100 B mode 0, delivered/s, player 2 -> 3 vs raw UDP forwarder (target "
            ">= 50%)",
            ours_u, f1, with_loss(ours_rate.delivered_per_s, ours_rate.loss_percent), raw_u, f2,
            with_loss(raw_rate.delivered_per_s, raw_rate.loss_percent), ours_rate.delivered_per_s,
            raw_rate.delivered_per_s);
        add("5. Unreliable 100 B, delivered packets/s vs ENet unsequenced packets/s (no relay)", ours_u, f1,
            with_loss(ours_rate.delivered_per_s, ours_rate.loss_percent), enet_u, f3,
            with_loss(enet_rate.delivered_per_s, enet_rate.loss_percent), ours_rate.delivered_per_s,
            enet_rate.delivered_per_s);
        add("5. Unreliable 100 B, datagrams/s vs ENet datagrams/s (ENet packs several packets "
            "each)",
            ours_u, f1, format_number(ours_rate.datagrams_per_s, 0), enet_u, f3,
            format_number(enet_rate.datagrams_per_s, 0), ours_rate.datagrams_per_s, enet_rate.datagrams_per_s);
    }

    // 6. poll() cost.
    if (wanted(6)) {
        PollCost ours_poll, raw_poll;
        const bool ours_p = run(
            "poll() cost (session)", [&](std::string& e) { return session_poll_cost(ours_poll, e); }, f1);
        const bool raw_p = run(
            "poll() floor (plain sockets)", [&](std::string& e) { return raw_poll_cost(raw_poll, e); }, f2);
        add("6. Idle poll() of a connected session, ns per call vs one empty TCP + one empty UDP "
            "recv "
            "(target < 5000 ns; ratio: higher is slower)",
            ours_p, f1, format_number(ours_poll.idle_ns, 0), raw_p, f2, format_number(raw_poll.idle_ns, 0),
            ours_poll.idle_ns, raw_poll.idle_ns);
        WaitingCost waiting;
        const bool waiting_ran = run(
            "1,000 waiting reliable packets (session and plain socket, in turns)",
            [&](std::string& e) { return waiting_packets_cost(waiting, e); }, f3);
        // Formats a Spread as its median, its lowest and highest values and the call count.
        const auto spread = [](const Spread& s, double calls) {
            return format_number(s.median, 0) + " (lowest " + format_number(s.low, 0) + ", highest " +
                   format_number(s.high, 0) + "; " + format_number(calls, 0) + " calls)";
        };
        // One measurement fills both columns, so both sides share waiting_ran and f3.
        add("6. poll() taking 1,000 waiting 100 B reliable packets, CPU ns in all, median of " +
                std::to_string(waiting_runs()) +
                " runs (lowest, highest; calls) vs reading and cutting the same frames from a plain socket and "
                "handing each to the same handler, measured in turns with ours (ratio of the medians: higher is "
                "slower; target <= 150%)",
            waiting_ran, f3, spread(waiting.ours, waiting.ours_calls), waiting_ran, f3,
            spread(waiting.reference, waiting.reference_calls), waiting.ours.median, waiting.reference.median);
        add("6. The same, ratio of the lowest runs (higher is slower)", waiting_ran, f3,
            format_number(waiting.ours.low, 0), waiting_ran, f3, format_number(waiting.reference.low, 0),
            waiting.ours.low, waiting.reference.low);
        // bare comes from the same measurement: the reading and cutting alone, with no frame
        // handed over.
        add("6. The same vs reading and cutting only, nothing handed over, medians (higher is slower)", waiting_ran, f3,
            format_number(waiting.ours.median, 0), waiting_ran, f3, format_number(waiting.bare.median, 0),
            waiting.ours.median, waiting.bare.median);
        // Both sides come from the same session run, comparing its statistics cost with its own
        // idle poll.
        add("6. The session's statistics (what get_stats() reads), ns per call vs idle poll() "
            "(ratio: higher is slower)",
            ours_p, f1, format_number(ours_poll.stats_ns, 0), ours_p, f1, format_number(ours_poll.idle_ns, 0),
            ours_poll.stats_ns, ours_poll.idle_ns);
    }

    // 6. Unreliable packets of one frame leaving together.
    if (wanted(6)) {
        // A second block under figure 6, so --only 6 runs both this block and the one above.
        double ours_ns = 0, raw_ns = 0;
        const bool ours_f = run(
            "64 unreliable packets flushed by one poll() (session)",
            [&](std::string& e) { return session_unreliable_flush(ours_ns, e); }, f1);
        const bool raw_f = run(
            "64 datagrams, one send() each (plain socket to a relay)",
            [&](std::string& e) { return raw_unreliable_sends(raw_ns, e); }, f2);
        add("6. poll() sending 64 queued 100 B unreliable packets (one sendmmsg on Linux), CPU "
            "ns (median of 200) vs 64 send() calls of the same datagrams from a plain socket to a "
            "zeq-relay (ratio: higher is slower)",
            ours_f, f1, format_number(ours_ns, 0), raw_f, f2, format_number(raw_ns, 0), ours_ns, raw_ns);
    }

    // 7. Relay capacity.
    if (wanted(7)) {
        // Each capacity run has its own failure text: f1 for the relay, f2 for the raw forwarder,
        // f3 for the batching one.
        Capacity relay_cap, raw_cap, batch_cap;
        const bool relay_c = run(
            "relay capacity (32 rooms x 4)", [&](std::string& e) { return relay_capacity(seconds, relay_cap, e); }, f1);
        const bool raw_c = run(
            "raw forwarder capacity (64 pairs)",
            [&](std::string& e) { return raw_forwarder_capacity(seconds, raw_cap, e); }, f2);
        const bool batch_c = run(
            "batching raw forwarder capacity (64 pairs)",
            [&](std::string& e) { return raw_batch_forwarder_capacity(seconds, batch_cap, e); }, f3);
        add("7. zeq-relay, 32 rooms x 4 players, datagrams forwarded/s vs raw forwarder, 64 pairs "
            "(target >= 150%)",
            relay_c, f1, format_number(relay_cap.datagrams_per_s, 0), raw_c, f2,
            format_number(raw_cap.datagrams_per_s, 0), relay_cap.datagrams_per_s, raw_cap.datagrams_per_s);
        add("7. zeq-relay, 32 rooms x 4 players, reliable frames forwarded/s vs raw forwarder, 64 "
            "pairs",
            relay_c, f1, format_number(relay_cap.frames_per_s, 0), raw_c, f2, format_number(raw_cap.frames_per_s, 0),
            relay_cap.frames_per_s, raw_cap.frames_per_s);
        add("7. Forwarding process CPU per datagram, us (ratio: higher is costlier; target <= "
            "50%)",
            relay_c, f1, format_number(relay_cap.cpu_us_per_datagram, 2), raw_c, f2,
            format_number(raw_cap.cpu_us_per_datagram, 2), relay_cap.cpu_us_per_datagram, raw_cap.cpu_us_per_datagram);
        add("7. zeq-relay datagrams forwarded/s vs the batching raw forwarder, 64 pairs (the "
            "machine's limit; target >= 80%)",
            relay_c, f1, format_number(relay_cap.datagrams_per_s, 0), batch_c, f3,
            format_number(batch_cap.datagrams_per_s, 0), relay_cap.datagrams_per_s, batch_cap.datagrams_per_s);
        add("7. Forwarding process CPU per datagram, us, vs the batching raw forwarder (ratio: "
            "higher is costlier)",
            relay_c, f1, format_number(relay_cap.cpu_us_per_datagram, 2), batch_c, f3,
            format_number(batch_cap.cpu_us_per_datagram, 2), relay_cap.cpu_us_per_datagram,
            batch_cap.cpu_us_per_datagram);
        add("7. Forwarding process CPU per reliable frame, us (ratio: higher is costlier)", relay_c, f1,
            format_number(relay_cap.cpu_us_per_frame, 2), raw_c, f2, format_number(raw_cap.cpu_us_per_frame, 2),
            relay_cap.cpu_us_per_frame, raw_cap.cpu_us_per_frame);
    }

    // 8. A lobby forming: presence and the first reliable rpcs.
    if (wanted(8)) {
        double tight_ms = 0, frames_ms = 0;
        const bool tight = run(
            "lobby of 8 (polling as fast as possible)",
            [&](std::string& e) { return lobby_registration(std::chrono::microseconds(0), tight_ms, e); }, f1);
        const bool framed = run(
            "lobby of 8 (one poll per 60 Hz frame)",
            [&](std::string& e) { return lobby_registration(std::chrono::microseconds(16667), frames_ms, e); }, f2);
        add("8. Last of 8 players connected -> every player registered at every other, ms (median "
            "of 5), polling as fast as possible vs one poll per 60 Hz frame (target: a few round "
            "trips plus one frame)",
            tight, f1, format_number(tight_ms, 2), framed, f2, format_number(frames_ms, 1), tight_ms, frames_ms);
    }

    // 9. A game's load on one relay: its CPU as rooms grow, and the players
    // one core carries.
    if (wanted(9)) {
        // For each rate, four room counts run in ascending order, followed by one players-per-core
        // row.
        for (int hz : {30, 60}) {
            double best_players_per_core = 0;
            int best_players = 0;
            for (int rooms : {1, 8, 64, 256}) {
                // A fresh load for each run, so no figures carry over from the previous room
                // count.
                RoomLoad load;
                const std::string name = std::to_string(rooms) + " rooms of 4 at " + std::to_string(hz) + " Hz";
                const bool ok = run(
                    name.c_str(), [&](std::string& e) { return relay_room_load(rooms, hz, seconds, load, e); }, f1);
                // The load counts only when this process kept up with the
                // updates it was to send.
                const double offered = load.players == 0 ? 0 : load.updates_sent_per_s / (load.players * hz);
                // offered is updates sent over updates due. For example, 32 players at 60 Hz are
                // due 1920 per second, so 1900 sent gives about 0.99 and passes the 0.95 bar. The
                // load qualifies only when loss is also under 1 % and every reliable frame
                // arrived.
                const bool under = ok && load.update_loss_percent < 1.0 && load.reliable_delivered && offered >= 0.95;
                // Room counts ascend, so the largest qualifying load is the one kept. For example,
                // 32 players at a 0.04 core share gives 800 players per core. A zero share is
                // skipped so that nothing is divided by it.
                if (under && load.relay_core_share > 0) {
                    best_players_per_core = load.players / load.relay_core_share;
                    best_players = load.players;
                }
                // Figure 9 has no reference, so its reference and ratio cells are "-"; a failed
                // run puts its failure text in the ours cell.
                rows.push_back({"9. zeq-relay, " + name + " (" + std::to_string(rooms * 4) +
                                    " players; 100 B unreliable to the room each update, 1 KiB reliable to "
                                    "the room each second): relay CPU, % of one core (update loss; updates "
                                    "sent / due; reliable all delivered)",
                                ok ? format_number(load.relay_core_share * 100, 1) + " % (loss " +
                                         format_number(load.update_loss_percent, 2) + "%; " +
                                         format_number(offered * 100, 0) + "%; " +
                                         (load.reliable_delivered ? "yes" : "no") + ")"
                                   : f1,
                                "-", "-"});
            }
            // Shows "-" when no room count qualified at this rate.
            rows.push_back({"9. Players per core, rooms of 4 at " + std::to_string(hz) +
                                " Hz: players / relay core share, at the largest load above "
                                "with under 1 % loss and every update sent (" +
                                std::to_string(best_players) + " players)",
                            best_players == 0 ? "-" : format_number(best_players_per_core, 0), "-", "-"});
        }
    }

    // Only the table goes to standard output, since progress went to standard error, so
    // redirecting output captures just the table.
    std::printf("| Figure | Ours | Reference | Ratio |\n|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s |\n", row.figure.c_str(), row.ours.c_str(), row.reference.c_str(),
                    row.ratio.c_str());
    }
    // The table prints even when a measurement failed, and the exit code is then 1.
    return all_ran ? 0 : 1;
}
