#pragma once

#include <cstdint>
#include <string>

#include "hostbridge/hosted_pipe.h"

namespace google::protobuf {
class MessageLite;
}

namespace zeq::hostbridge {

// Hosted pipe frame: 4-byte little-endian payload length N, then N bytes of
// one serialized message, 1 <= N <= 1 MiB in both directions.
inline constexpr uint32_t kHostedFrameHeaderBytes = 4;
inline constexpr uint32_t kHostedFrameMaxBytes = 1048576;

inline constexpr const char* kSerializationFailedText = "Hosted session protobuf serialization failed";
inline constexpr const char* kWriteFailedText = "Hosted session pipe write failed";
inline constexpr const char* kClosedWhileReadingText = "Hosted session pipe closed while reading";
inline constexpr const char* kInvalidLengthText = "Hosted session returned an invalid frame length";

// How a bounded frame operation ended. Only `failed` fills the error text;
// for the other two the caller knows its own words.
enum class FrameResult { ok, failed, timed_out, cancelled };

// Header plus payload of `message`; false with the serialization text when
// it does not serialize, is empty or is above the limit.
bool encode_hosted_frame(const google::protobuf::MessageLite& message, std::string& frame, std::string& error);

// The payload length from a header; false with the invalid-length text when
// it is 0 or above the limit.
bool decode_hosted_frame_length(const uint8_t* header, uint32_t& length, std::string& error);

FrameResult write_hosted_frame(HostedPipe& pipe, const google::protobuf::MessageLite& message, Deadline deadline,
                               std::string& error);
FrameResult read_hosted_frame(HostedPipe& pipe, std::string& payload, Deadline deadline, std::string& error);

// Without a deadline: they wait as long as the peer takes (or until the
// pipe's cancel signal is raised, which reads as a failure).
bool write_hosted_frame(HostedPipe& pipe, const google::protobuf::MessageLite& message, std::string& error);
bool read_hosted_frame(HostedPipe& pipe, std::string& payload, std::string& error);

}  // namespace zeq::hostbridge
