#include "soak_heap.h"

#include <malloc.h>

#include <cstddef>

// Under AddressSanitizer the sanitizer's allocator serves every block and
// glibc's counters see none of them.
// (The sanitizer runtime's own count; GCC ships no header for it.)
#if defined(__SANITIZE_ADDRESS__)
#define ZEQ_SOAK_SANITIZER_HEAP 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zeq::soak {

long heap_in_use_kib() {
#ifdef ZEQ_SOAK_SANITIZER_HEAP
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#endif
}

void return_free_heap() {
#ifndef ZEQ_SOAK_SANITIZER_HEAP
    malloc_trim(0);
#endif
}

}  // namespace zeq::soak
