#include "network/large_buffer.h"

namespace zeq::network {

// Large pages on Windows need a privilege and an allocation of their own;
// a buffer from the heap keeps normal pages.
void hint_large_buffer(void*, size_t) {}

}  // namespace zeq::network
