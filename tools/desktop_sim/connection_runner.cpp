/*
 * Serves one client connection from start to end. A SessionHandler built for this connection's
 * index decides what to send and when, and a FrameAssembler cuts the incoming bytes into frames.
 * The loop takes turns: it first sends every action due now, then reads with a timeout no longer
 * than the time left until the next due action. All times are milliseconds since the connection
 * started, read from a steady clock. The function returns on a close action, a failed write, the
 * client closing, or a stop request.
 */
#include <algorithm>
#include <chrono>
#include <vector>

#include "desktop_sim/frame_assembler.h"
#include "desktop_sim/session_handler.h"
#include "desktop_sim/sim_connection.h"
#include "desktop_sim/sim_log.h"

namespace zeq::desktop_sim {
namespace {

// Longest wait between looks at the clock when nothing is scheduled.
constexpr int64_t kIdleWaitMs = 1000;
// One buffer of this size is reused for every read, so a frame longer than this arrives over
// several reads and the assembler joins the pieces.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

void serve_connection(SimConnection& connection, const SimShared& shared, int64_t connection_index) {
    SessionHandler handler(*shared.config, shared.scenario->plan_for(connection_index), *shared.store,
                           connection_index);
    FrameAssembler assembler;
    std::vector<uint8_t> buffer(kReadChunk);
    // A steady clock cannot jump with wall-clock changes, so the scheduled send times stay in step
    // with real time.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [start]() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };

    for (;;) {
        // Actions go out in the order take_due returns them; a close action ends serving at once,
        // so any action after it in the same batch is never written.
        for (const SimAction& action : handler.take_due(elapsed_ms())) {
            sim_log(action.note);
            if (action.kind == SimAction::Kind::close) {
                return;
            }
            if (!connection.write_all(action.frame.data(), action.frame.size())) {
                sim_log(handler.label() + ": write failed; the client is gone");
                return;
            }
        }

        const int64_t next = handler.next_due_ms();
        // A negative next means nothing is scheduled. Otherwise the time left is clamped to
        // 0..1000: with next 2500 and elapsed 2100 the wait is 400 ms, and with next already past
        // it is 0. The cap makes the clock get checked at least once a second.
        const int64_t wait = next < 0 ? kIdleWaitMs : std::clamp<int64_t>(next - elapsed_ms(), 0, kIdleWaitMs);
        size_t got = 0;
        switch (connection.read_some(buffer.data(), buffer.size(), got, static_cast<int32_t>(wait))) {
        case SimConnection::ReadStatus::timeout:
            break;
        case SimConnection::ReadStatus::closed:
            sim_log(handler.label() + ": client closed the pipe");
            return;
        case SimConnection::ReadStatus::stopped:
            sim_log(handler.label() + ": closing for shutdown");
            return;
        case SimConnection::ReadStatus::data: {
            std::vector<std::vector<uint8_t>> frames;
            zeq::desktop::SdkError error;
            // Frames completed before a bad header are still in `frames` and reach the handler
            // first; only then is the bad stream reported.
            const bool stream_ok = assembler.feed(buffer.data(), got, frames, error);
            // One timestamp serves every frame from this read.
            const int64_t now = elapsed_ms();
            for (const auto& frame : frames) {
                handler.on_frame(frame.data(), frame.size(), now);
            }
            if (!stream_ok) {
                handler.on_bad_stream("a frame header with an invalid length", now);
            }
            break;
        }
        }
    }
}

}  // namespace zeq::desktop_sim
