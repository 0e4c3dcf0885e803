#pragma once

#include <string>

#include "platform/pipe_server.h"

namespace google::protobuf {
class MessageLite;
}

namespace zeq::hostbridge_sim {

using zeq::platform::PipeListener;
using zeq::platform::PipeStream;

// One hosted frame from the client; `timeout` only when nothing at all came
// within `timeout_ms`, `closed` also for a frame that breaks the limits.
PipeStream::Status read_frame(PipeStream& stream, std::string& payload, int timeout_ms);
bool write_message(PipeStream& stream, const google::protobuf::MessageLite& message);

}  // namespace zeq::hostbridge_sim
