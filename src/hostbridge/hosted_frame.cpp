/*
 * Frames protobuf messages over a HostedPipe as a 4-byte little-endian length followed by the
 * payload. Lengths of 0 or above the 1 MiB limit are rejected on both encode and decode. The
 * versions that take a deadline map pipe outcomes to FrameResult and fill the error text only when
 * the pipe closed or failed. The overloads without a deadline pass Deadline::max() and report
 * timed-out or cancelled as plain failure with a fixed text.
 */
#include "hostbridge/hosted_frame.h"

#include <google/protobuf/message_lite.h>

namespace zeq::hostbridge {
namespace {

// Both closed and failed become `failed` with the caller's text. Timed-out and cancelled results
// leave the error text untouched.
FrameResult from_io(PipeIo io, const char* failure_text, std::string& error) {
    switch (io) {
    case PipeIo::done:
        return FrameResult::ok;
    case PipeIo::timed_out:
        return FrameResult::timed_out;
    case PipeIo::cancelled:
        return FrameResult::cancelled;
    case PipeIo::closed:
    case PipeIo::failed:
        break;
    }
    error = failure_text;
    return FrameResult::failed;
}

// For `failed` the text is already set by encode, decode or from_io; only the other non-ok results
// need failure_text written here.
bool unbounded(FrameResult result, const char* failure_text, std::string& error) {
    if (result == FrameResult::ok) {
        return true;
    }
    if (result != FrameResult::failed) {
        error = failure_text;
    }
    return false;
}

}  // namespace

bool encode_hosted_frame(const google::protobuf::MessageLite& message, std::string& frame, std::string& error) {
    std::string payload;
    // An empty payload is refused because a length of 0 is invalid on the wire, and a payload
    // above kHostedFrameMaxBytes is refused too.
    if (!message.SerializeToString(&payload) || payload.empty() || payload.size() > kHostedFrameMaxBytes) {
        error = kSerializationFailedText;
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(payload.size());
    frame.clear();
    frame.reserve(kHostedFrameHeaderBytes + payload.size());
    // Least significant byte first: a length of 300 (0x12C) is written as 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    frame += payload;
    return true;
}

bool decode_hosted_frame_length(const uint8_t* header, uint32_t& length, std::string& error) {
    // The inverse of the encoder's loop: bytes 2C 01 00 00 give back 300.
    const uint32_t value = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                           (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (value == 0 || value > kHostedFrameMaxBytes) {
        error = kInvalidLengthText;
        return false;
    }
    length = value;
    return true;
}

FrameResult write_hosted_frame(HostedPipe& pipe, const google::protobuf::MessageLite& message, Deadline deadline,
                               std::string& error) {
    std::string frame;
    if (!encode_hosted_frame(message, frame, error)) {
        return FrameResult::failed;
    }
    const PipeIo io = pipe.write_all(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), deadline);
    return from_io(io, kWriteFailedText, error);
}

FrameResult read_hosted_frame(HostedPipe& pipe, std::string& payload, Deadline deadline, std::string& error) {
    uint8_t header[kHostedFrameHeaderBytes] = {};
    const FrameResult header_result =
        from_io(pipe.read_exact(header, sizeof header, deadline), kClosedWhileReadingText, error);
    if (header_result != FrameResult::ok) {
        return header_result;
    }
    uint32_t length = 0;
    // The length is checked before the body buffer is allocated, so a bad header can never request
    // more than 1 MiB.
    if (!decode_hosted_frame_length(header, length, error)) {
        return FrameResult::failed;
    }
    std::string body(length, '\0');
    const FrameResult body_result = from_io(
        pipe.read_exact(reinterpret_cast<uint8_t*>(&body[0]), body.size(), deadline), kClosedWhileReadingText, error);
    // `payload` is replaced only after the whole body has arrived; on any other result the
    // caller's buffer is left as it was.
    if (body_result == FrameResult::ok) {
        payload.swap(body);
    }
    return body_result;
}

bool write_hosted_frame(HostedPipe& pipe, const google::protobuf::MessageLite& message, std::string& error) {
    return unbounded(write_hosted_frame(pipe, message, Deadline::max(), error), kWriteFailedText, error);
}

bool read_hosted_frame(HostedPipe& pipe, std::string& payload, std::string& error) {
    return unbounded(read_hosted_frame(pipe, payload, Deadline::max(), error), kClosedWhileReadingText, error);
}

}  // namespace zeq::hostbridge
