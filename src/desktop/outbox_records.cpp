/*
 * Encodes outbox entries into the file layout and decodes them back while tolerating damage.
 * encode_outbox_file writes the header and then, for each entry, a marker, the body length, the
 * versioned body from encode_body and a CRC-32 over length and body. decode_outbox_file checks the
 * header, then at each position asks read_record for a record that passes the marker, size limit,
 * checksum and decode_body checks. When one fails it advances a single byte, so it picks up again
 * at the next good record. BodyReader is the bounds-checked cursor behind decode_body.
 */
#include "desktop/outbox_records.h"

#include <algorithm>
#include <cstring>

namespace zeq::desktop {
namespace {

// A record: marker, body length, body, CRC-32 of length and body (all
// integers little-endian).
constexpr uint8_t kRecordMarker[4] = {'Z', 'Q', 'R', 'E'};
// Marker 4, length 4 and CRC 4 bytes, so even an empty body takes 12 bytes.
constexpr size_t kRecordOverhead = 4 + 4 + 4;
// Caps a body at 16 MiB on read, however many bytes remain after the length field.
constexpr uint32_t kMaxBodySize = 16u * 1024u * 1024u;
// Version 2 adds the accepted time and the attempts; version 1 bodies (from
// before) are still read.
constexpr uint8_t kBodyVersion = 2;
constexpr uint8_t kFirstBodyVersion = 1;

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void put_u64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void put_text(std::vector<uint8_t>& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Cursor over one body: every read checks the bytes left first and returns false rather than
// reading past the end.
class BodyReader {
public:
    BodyReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool u8(uint8_t& value) {
        if (left() < 1) {
            return false;
        }
        value = data_[pos_++];
        return true;
    }
    bool u32(uint32_t& value) {
        if (left() < 4) {
            return false;
        }
        value = get_u32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    bool i64(int64_t& value) {
        uint32_t low = 0;
        uint32_t high = 0;
        if (!u32(low) || !u32(high)) {
            return false;
        }
        // Two little-endian halves are joined, and the cast back to signed restores negative
        // values that put_u64 wrote.
        value = static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
        return true;
    }
    bool text(std::string& value) {
        uint32_t size = 0;
        // The length is checked against what is left, so a length larger than the rest of the body
        // fails instead of over-reading.
        if (!u32(size) || left() < size) {
            return false;
        }
        value.assign(reinterpret_cast<const char*>(data_ + pos_), size);
        pos_ += size;
        return true;
    }
    bool at_end() const { return pos_ == size_; }

private:
    size_t left() const { return size_ - pos_; }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The field order must match decode_body exactly, and new fields belong at the end behind a
// version check, like the version-2 pair.
std::vector<uint8_t> encode_body(const OutboxEntry& entry) {
    std::vector<uint8_t> body;
    body.push_back(kBodyVersion);
    put_u32(body, static_cast<uint32_t>(entry.command_type));
    put_u32(body, entry.app_id);
    put_text(body, entry.achievement_key);
    put_text(body, entry.progress_source_key);
    put_u64(body, static_cast<uint64_t>(entry.target_app_id));
    put_text(body, entry.event_id);
    put_u64(body, static_cast<uint64_t>(entry.occurred_at));
    put_text(body, entry.content_json);
    put_u32(body, static_cast<uint32_t>(entry.request_ids.size()));
    for (const std::string& id : entry.request_ids) {
        put_text(body, id);
    }
    put_u64(body, static_cast<uint64_t>(entry.accepted_at_ms));
    put_u32(body, entry.attempts);
    return body;
}

bool decode_body(const uint8_t* data, size_t size, OutboxEntry& entry) {
    BodyReader reader(data, size);
    uint8_t version = 0;
    uint32_t command_type = 0;
    uint32_t id_count = 0;
    // Short-circuit chain: the first field that does not fit stops decoding, and a version outside
    // 1..2 rejects the body before any field is read.
    if (!reader.u8(version) || version < kFirstBodyVersion || version > kBodyVersion || !reader.u32(command_type) ||
        !reader.u32(entry.app_id) || !reader.text(entry.achievement_key) || !reader.text(entry.progress_source_key) ||
        !reader.i64(entry.target_app_id) || !reader.text(entry.event_id) || !reader.i64(entry.occurred_at) ||
        !reader.text(entry.content_json) || !reader.u32(id_count)) {
        return false;
    }
    entry.command_type = static_cast<int32_t>(command_type);
    entry.request_ids.clear();
    for (uint32_t i = 0; i < id_count; ++i) {
        std::string id;
        if (!reader.text(id)) {
            return false;
        }
        entry.request_ids.push_back(std::move(id));
    }
    // Version 1 bodies end after the request ids, so these stay 0 for them, while version 2 bodies
    // must carry both fields.
    entry.accepted_at_ms = 0;
    entry.attempts = 0;
    if (version >= 2 && (!reader.i64(entry.accepted_at_ms) || !reader.u32(entry.attempts))) {
        return false;
    }
    // Trailing bytes, or an entry that answers no call, make the record count as damaged even
    // though its checksum matched.
    return reader.at_end() && !entry.request_ids.empty();
}

// The record at `pos`, when one starts there and checks out; `size` is its
// whole length.
bool read_record(const std::vector<uint8_t>& bytes, size_t pos, OutboxEntry& entry, size_t& size) {
    if (bytes.size() - pos < kRecordOverhead || std::memcmp(bytes.data() + pos, kRecordMarker, 4) != 0) {
        return false;
    }
    const uint32_t body_size = get_u32(bytes.data() + pos + 4);
    // Comparing against what is left, rather than adding pos and body_size, cannot overflow on a
    // corrupted length.
    if (body_size > kMaxBodySize || bytes.size() - pos - kRecordOverhead < body_size) {
        return false;
    }
    const uint8_t* checked = bytes.data() + pos + 4;
    // The checksum covers the length field as well as the body, so a flipped length bit also fails
    // here.
    if (outbox_crc32(checked, 4 + body_size) != get_u32(checked + 4 + body_size)) {
        return false;
    }
    if (!decode_body(checked + 4, body_size, entry)) {
        return false;
    }
    size = kRecordOverhead + body_size;
    return true;
}

}  // namespace

uint32_t outbox_crc32(const uint8_t* data, size_t size) {
    // CRC-32 (IEEE 802.3, reflected, as in zip and PNG).
    static const auto table = [] {
        struct Table {
            uint32_t values[256];
        } t{};
        // Entry i is the CRC register after eight shifts of byte i, so the main loop handles a
        // whole byte per lookup.
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t.values[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = table.values[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> encode_outbox_file(const std::vector<OutboxEntry>& entries) {
    std::vector<uint8_t> out(kOutboxFileMagic, kOutboxFileMagic + kOutboxHeaderSize);
    for (const OutboxEntry& entry : entries) {
        const std::vector<uint8_t> body = encode_body(entry);
        const size_t start = out.size();
        out.insert(out.end(), kRecordMarker, kRecordMarker + 4);
        put_u32(out, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        // out.data() is taken after the inserts, which may have reallocated, so the checksummed
        // span is located through start.
        put_u32(out, outbox_crc32(out.data() + start + 4, 4 + body.size()));
    }
    return out;
}

std::vector<OutboxEntry> decode_outbox_file(const std::vector<uint8_t>& bytes, OutboxDecodeReport& report) {
    report = OutboxDecodeReport{};
    std::vector<OutboxEntry> entries;
    size_t pos = 0;
    if (bytes.size() >= kOutboxHeaderSize && std::memcmp(bytes.data(), kOutboxFileMagic, kOutboxHeaderSize) == 0) {
        pos = kOutboxHeaderSize;
    } else {
        // A damaged header: the records behind it may still be whole.
        report.header_damaged = true;
        // A file shorter than the header counts all its bytes as damaged; an empty file gives
        // damaged_bytes 0 with header_damaged true.
        report.damaged_bytes += std::min(bytes.size(), kOutboxHeaderSize);
        pos = std::min(bytes.size(), kOutboxHeaderSize);
    }
    while (pos < bytes.size()) {
        OutboxEntry entry;
        size_t size = 0;
        if (read_record(bytes, pos, entry, size)) {
            entries.push_back(std::move(entry));
            pos += size;
        } else {
            // No valid record starts here, so the loop steps one byte and tries again, and a cut
            // or flipped byte loses only the records it overlaps. For example, five stray bytes
            // that start no record, placed before an intact one, add 5 to damaged_bytes.
            ++report.damaged_bytes;
            ++pos;
        }
    }
    return entries;
}

}  // namespace zeq::desktop
