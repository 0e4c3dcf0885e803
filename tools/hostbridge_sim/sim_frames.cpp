/*
 * Moves protobuf messages over a PipeStream as hosted frames: a fixed-size header carrying the
 * payload length, then the payload, encoded and decoded by the hostbridge frame helpers.
 */
#include "hostbridge_sim/sim_frames.h"

#include "hostbridge/hosted_frame.h"

namespace zeq::hostbridge_sim {

namespace {
constexpr int kFrameBodyWaitMs = 5000;
}

PipeStream::Status read_frame(PipeStream& stream, std::string& payload, int timeout_ms) {
    const PipeStream::Status ready = stream.wait_readable(timeout_ms);
    if (ready != PipeStream::Status::ok) {
        return ready;
    }
    uint8_t header[zeq::hostbridge::kHostedFrameHeaderBytes] = {};
    // Once the first byte is there, header and body get 5000 ms per wait, and any failure from
    // here on reports closed, so timeout means only that nothing arrived.
    if (stream.read_exact(header, sizeof header, kFrameBodyWaitMs) != PipeStream::Status::ok) {
        return PipeStream::Status::closed;
    }
    uint32_t length = 0;
    std::string error;
    if (!zeq::hostbridge::decode_hosted_frame_length(header, length, error)) {
        return PipeStream::Status::closed;
    }
    payload.assign(length, '\0');
    if (stream.read_exact(reinterpret_cast<uint8_t*>(&payload[0]), length, kFrameBodyWaitMs) !=
        PipeStream::Status::ok) {
        return PipeStream::Status::closed;
    }
    return PipeStream::Status::ok;
}

bool write_message(PipeStream& stream, const google::protobuf::MessageLite& message) {
    std::string frame;
    std::string error;
    return zeq::hostbridge::encode_hosted_frame(message, frame, error) &&
           stream.write_all(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

}  // namespace zeq::hostbridge_sim
