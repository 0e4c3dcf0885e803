#include "network/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zeq::network {
namespace {

constexpr uintptr_t kLargePageBytes = uintptr_t{2} << 20;

}  // namespace

void hint_large_buffer(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    if (data == nullptr || size < kLargeBufferHintBytes) {
        return;
    }
    // Only whole large pages inside the buffer: the advice covers whole
    // mappings' pages, and the bytes around it belong to other allocations.
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
    const uintptr_t last = (start + size) & ~(kLargePageBytes - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace zeq::network
