#pragma once

// An in-process stand-in for the hosted session bridge, scripted per test,
// over the real pipes of the platform.

#include <chrono>
#include <memory>
#include <string>

#include "drovo_host_bootstrap.pb.h"
#include "drovo_host_session.pb.h"
#include "platform/pipe_server.h"

namespace zeq::hostbridge::testing {

namespace bootstrap_pb = velto::desktop::hostbridge::bootstrap;
namespace session_pb = velto::desktop::hostbridge::session;
using zeq::platform::PipeListener;
using zeq::platform::PipeStream;

// A pipe name nobody else uses (on POSIX a socket in a private folder).
std::string unique_pipe_name(const std::string& tag);
// The same one level down: a nested pipe name on Windows (NAME\room7), a
// socket in a private sub-folder beside the other names on POSIX.
std::string unique_nested_pipe_name(const std::string& tag);

inline constexpr int kGenerousMs = 10000;

// Waits up to kGenerousMs for the next client.
std::unique_ptr<PipeStream> accept_client(PipeListener& listener);

// A complete ticket answer that points at `session_endpoint`.
bootstrap_pb::BootstrapResponse redeemed_answer(const std::string& session_endpoint);

// A descriptor JSON that the parser accepts.
std::string valid_descriptor_json();

session_pb::SessionServerMessage attached_message();
session_pb::SessionServerMessage snapshot_message(const std::string& host_id,
                                                  const std::vector<std::string>& player_ids);
session_pb::SessionServerMessage data_plane_message(const std::string& request_id, const std::string& json);

// Reads one client frame into `message`; false when none came.
bool read_client_message(PipeStream& stream, google::protobuf::MessageLite& message);
bool send(PipeStream& stream, const google::protobuf::MessageLite& message);
// Raw bytes, for partial and broken frames.
bool send_raw(PipeStream& stream, const std::string& bytes);
std::string frame_bytes(const google::protobuf::MessageLite& message);

}  // namespace zeq::hostbridge::testing
