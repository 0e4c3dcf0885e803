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

}  // namespace zeq::soak
