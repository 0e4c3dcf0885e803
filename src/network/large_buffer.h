#pragma once

// A hint for the memory behind a large buffer that is about to be filled
// from start to end (a reliable packet being put back together): where the
// system can, it backs the buffer with large pages, so that touching fresh
// memory for the first time costs a few faults rather than one per page.

#include <cstddef>

namespace zeq::network {

// Below this a buffer is not worth the call.
inline constexpr size_t kLargeBufferHintBytes = 4u << 20;

// Nothing is promised and nothing fails: the buffer works the same either way.
void hint_large_buffer(void* data, size_t size);

}  // namespace zeq::network
