// zeq-desktop-sim's request handling: the client's byte stream cut into
// frames by the simulator's assembler (in pieces of a fuzzed size) and each
// frame handled by the session handler, with time moving on between frames.
// Every frame the simulator answers with must be one our client can read.
// With the top bit of the first byte set, the rest goes straight to the
// simulator's JSON reader for command payloads instead, and what it reads
// must survive being written back with its own writer.

#include <cmath>
#include <string>

#include "desktop/desktop_codec.h"
#include "desktop/desktop_frame.h"
#include "desktop_sim/achievement_store.h"
#include "desktop_sim/frame_assembler.h"
#include "desktop_sim/json_text.h"
#include "desktop_sim/scenario.h"
#include "desktop_sim/session_handler.h"
#include "desktop_sim/sim_config.h"
#include "desktop_sim/sim_log.h"
#include "fuzz_support.h"

namespace {

using namespace zeq::desktop_sim;

void check_actions(const std::vector<SimAction>& actions, bool& closed) {
    for (const SimAction& action : actions) {
        ZEQ_FUZZ_CHECK(!closed);  // nothing follows a close
        if (action.kind == SimAction::Kind::close) {
            closed = true;
            continue;
        }
        ZEQ_FUZZ_CHECK(action.frame.size() > zeq::desktop::kDesktopFrameHeaderBytes);
        uint32_t length = 0;
        zeq::desktop::SdkError error;
        ZEQ_FUZZ_CHECK(zeq::desktop::decode_desktop_frame_header(action.frame.data(), length, error));
        ZEQ_FUZZ_CHECK(length == action.frame.size() - zeq::desktop::kDesktopFrameHeaderBytes);
        zeq::desktop::DesktopServerMessage message;
        ZEQ_FUZZ_CHECK(zeq::desktop::decode_server_message(action.frame.data() + zeq::desktop::kDesktopFrameHeaderBytes,
                                                           length, message, error));
    }
}

void json_payload(const uint8_t* data, size_t size) {
    JsonObject members;
    std::string error;
    if (!parse_json_object(std::string(reinterpret_cast<const char*>(data), size), members, error)) {
        ZEQ_FUZZ_CHECK(!error.empty());
        return;
    }
    for (const auto& member : members) {
        JsonObjectWriter writer;
        if (member.second.kind == JsonMember::Kind::string) {
            writer.add_string(member.first, member.second.text);
        } else if (member.second.kind == JsonMember::Kind::number) {
            writer.add_number(member.first, member.second.number);
        } else {
            continue;
        }
        JsonObject again;
        ZEQ_FUZZ_CHECK(parse_json_object(writer.text(), again, error));
        ZEQ_FUZZ_CHECK(again.size() == 1 && again.count(member.first) == 1);
        const JsonMember& read = again.at(member.first);
        if (member.second.kind == JsonMember::Kind::string) {
            ZEQ_FUZZ_CHECK(read.kind == JsonMember::Kind::string && read.text == member.second.text);
        } else if (std::isfinite(member.second.number)) {
            ZEQ_FUZZ_CHECK(read.kind == JsonMember::Kind::number && read.number == member.second.number);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_sim_log_enabled(false);
    if (size > 0 && (data[0] & 0x80) != 0) {
        json_payload(data + 1, size - 1);
        return 0;
    }
    zeq::fuzz::FuzzInput input(data, size);
    const size_t piece = static_cast<size_t>(input.byte() % 64) + 1;
    const uint8_t required_app = input.byte();
    const std::vector<uint8_t> stream = input.rest();

    SimConfig config;
    config.required_app_id = required_app % 4;  // 0: any app; else only that one
    AchievementStore store;
    SessionHandler handler(config, ConnectionPlan(), store, 1);
    FrameAssembler assembler;
    int64_t now = 0;
    bool closed = false;
    for (size_t at = 0; at < stream.size() && !handler.closed(); at += piece) {
        const size_t count = piece < stream.size() - at ? piece : stream.size() - at;
        std::vector<std::vector<uint8_t>> frames;
        zeq::desktop::SdkError error;
        const bool ok = assembler.feed(stream.data() + at, count, frames, error);
        for (const auto& frame : frames) {
            ZEQ_FUZZ_CHECK(!frame.empty() && frame.size() <= zeq::desktop::kDesktopMaxPayloadBytes);
            handler.on_frame(frame.data(), frame.size(), now);
        }
        if (!ok) {
            ZEQ_FUZZ_CHECK(error.message == "Desktop session frame length is invalid");
            handler.on_bad_stream("a bad frame length", now);
        }
        now += 10;
        check_actions(handler.take_due(now), closed);
        if (!ok) {
            break;
        }
    }
    // Everything still pending comes due eventually.
    for (int round = 0; round < 16 && handler.next_due_ms() >= 0; ++round) {
        now = handler.next_due_ms() > now ? handler.next_due_ms() : now;
        check_actions(handler.take_due(now), closed);
    }
    return 0;
}
