#pragma once

// Where the relay's token secret comes from: the file named by
// --secret-file, or else the environment variable ZEQ_RELAY_SECRET. There is
// no built-in secret; without one the relay does not start.

#include <cstddef>
#include <string>

namespace zeq::relay {

inline constexpr char kRelaySecretVariable[] = "ZEQ_RELAY_SECRET";
inline constexpr size_t kRelaySecretMinBytes = 16;
inline constexpr size_t kRelaySecretMaxBytes = 4096;

// Reads the secret. A file may end in line breaks, which are not part of
// it. Fails (the message never holds the secret) when none is set, or it is
// shorter than 16 bytes or longer than 4096.
bool load_relay_secret(const std::string& secret_file, std::string& secret, std::string& error);

}  // namespace zeq::relay
