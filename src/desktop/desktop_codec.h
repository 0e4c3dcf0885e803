#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "desktop/desktop_types.h"
#include "desktop/sdk_error.h"

namespace zeq::desktop {

inline constexpr const char* kDesktopProtocolVersion = "1";
// Largest payload a reader accepts, in both the codec and the pipe frame.
inline constexpr size_t kDesktopMaxPayloadBytes = 16u * 1024u * 1024u;

// Each returns false and overwrites every field of `error` on failure.
bool encode_attach_request(const DesktopSessionOptions& options, std::vector<uint8_t>& payload, SdkError& error);
bool encode_command_request(const DesktopCommandRequest& request, std::vector<uint8_t>& payload, SdkError& error);
bool decode_server_message(const uint8_t* data, size_t size, DesktopServerMessage& message, SdkError& error);

}  // namespace zeq::desktop
