#pragma once

// What the soak's own process holds on its heap, beside its VmRSS: bytes
// handed out by the allocator and not freed yet. When VmRSS grows while
// this stays flat, the growth is memory the allocator keeps after it was
// freed (arenas fragmented by multi-MiB packets across many threads), not
// memory anyone still holds.

namespace zeq::soak {

// Bytes in use on the heap, in KiB (every arena plus large mapped blocks);
// negative when the allocator cannot tell.
long heap_in_use_kib();

// Gives the allocator's free memory back to the system where it can (top
// of every arena and whole free pages inside them).
void return_free_heap();

// Where the bytes in use were allocated, largest first, on standard error:
// the sanitizer's profile by allocation stack (the contexts that hold the
// top `percent` of the heap). Under AddressSanitizer only; false elsewhere.
bool print_heap_profile(int percent);

}  // namespace zeq::soak
