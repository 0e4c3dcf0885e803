#pragma once

// The achievement outbox file: a header, then one checksummed record per
// entry. Damage (a cut, a flipped byte) costs only the records it touches:
// the reader skips to the next record that checks out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeq::desktop {

// One accepted achievement command, as the desktop will receive it.
struct OutboxEntry {
    int32_t command_type = 0;     // unlock, progress or clear
    uint32_t app_id = 0;          // the app id of the session it is replayed in
    std::string achievement_key;  // the command's string value; empty for a clear
    std::string progress_source_key;
    int64_t target_app_id = 0;  // the payload's "appId"; 0 when absent
    std::string event_id;
    int64_t occurred_at = 0;
    std::string content_json;  // printed once, when the game made the call
    // Every call this entry answers: the first is the request id on the wire;
    // more when newer progress reports were merged into it.
    std::vector<std::string> request_ids;
    // When the outbox accepted the call (the system's wall clock, ms since
    // 1970; 0 in a record of an older file, which the loading outbox stamps),
    // and how often it has been written to the desktop so far.
    int64_t accepted_at_ms = 0;
    uint32_t attempts = 0;
};

struct OutboxDecodeReport {
    size_t damaged_bytes = 0;     // bytes that belonged to no readable record
    bool header_damaged = false;  // the file does not start with the header (an empty file included)
    bool damaged() const { return damaged_bytes != 0 || header_damaged; }
};

inline constexpr char kOutboxFileMagic[] = "ZEQOBX1\n";  // 8 bytes, without the NUL
inline constexpr size_t kOutboxHeaderSize = 8;

uint32_t outbox_crc32(const uint8_t* data, size_t size);

std::vector<uint8_t> encode_outbox_file(const std::vector<OutboxEntry>& entries);

// Never fails: every record that checks out is returned, in file order; the
// report counts what was skipped.
std::vector<OutboxEntry> decode_outbox_file(const std::vector<uint8_t>& bytes, OutboxDecodeReport& report);

}  // namespace zeq::desktop
