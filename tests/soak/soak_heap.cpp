#include "soak_heap.h"

#include <malloc.h>

#include <cstddef>

// Under AddressSanitizer the sanitizer's allocator serves every block and
// glibc's counters see none of them.
// (The sanitizer runtime's own entry points; GCC ships no header for them.)
#if defined(__SANITIZE_ADDRESS__)
#define ZEQ_SOAK_SANITIZER_HEAP 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_print_memory_profile(size_t top_percent, size_t max_number_of_contexts);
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

bool print_heap_profile(int percent) {
#ifdef ZEQ_SOAK_SANITIZER_HEAP
    __sanitizer_print_memory_profile(static_cast<size_t>(percent), 16);
    return true;
#else
    (void)percent;
    return false;
#endif
}

}  // namespace zeq::soak
