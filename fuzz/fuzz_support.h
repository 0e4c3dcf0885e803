#pragma once

// What every fuzz target shares: a reader that hands out the fuzzer's bytes
// as small decisions, and a check that stops the run loudly when an
// invariant breaks (libFuzzer then keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define ZEQ_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace zeq::fuzz {

// Consumes the input front to back; past its end every read yields zeros,
// so a harness never has to ask how much is left before deciding.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    size_t remaining() const { return size_ - offset_; }

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    uint32_t u32() { return (static_cast<uint32_t>(u16()) << 16) | u16(); }
    bool flag() { return (byte() & 1) != 0; }

    // Up to `limit` bytes, fewer when the input runs out.
    std::vector<uint8_t> bytes(size_t limit) {
        const size_t count = limit < remaining() ? limit : remaining();
        std::vector<uint8_t> out(data_ + offset_, data_ + offset_ + count);
        offset_ += count;
        return out;
    }
    // A length-prefixed piece: one byte of length, then that many bytes.
    std::vector<uint8_t> short_bytes() { return bytes(byte()); }
    std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace zeq::fuzz
