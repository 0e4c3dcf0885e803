#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop_sim/achievement_store.h"
#include "desktop_sim/scenario.h"
#include "desktop_sim/sim_commands.h"
#include "desktop_sim/sim_config.h"

namespace velto::desktop::sdk::session {
class DesktopSessionAttachRequest;
class DesktopSessionCommandRequest;
class DesktopSessionServerMessage;
}  // namespace velto::desktop::sdk::session

namespace zeq::desktop_sim {

// One thing for the connection to do, in order.
struct SimAction {
    enum class Kind { send, close };
    Kind kind = Kind::send;
    std::vector<uint8_t> frame;  // send: the exact bytes to write (header included)
    std::string note;            // one log line describing it
};

// The simulated desktop's side of one connection. It turns what the client
// sends into the frames to send back and keeps the connection's timed
// scenario actions; it owns no clock and no pipe, so it can be driven with
// any timeline. Times are milliseconds since the connection opened.
class SessionHandler {
public:
    SessionHandler(const SimConfig& config, ConnectionPlan plan, AchievementStore& store, int64_t connection_index);

    // One whole frame payload from the client. A payload that is not a client
    // message with a body closes the connection.
    void on_frame(const uint8_t* data, size_t size, int64_t now_ms);
    // A framing error on the stream: the connection is closed at once.
    void on_bad_stream(const std::string& reason, int64_t now_ms);

    // The actions due at `now_ms`, in order. Nothing follows a close.
    std::vector<SimAction> take_due(int64_t now_ms);
    // When the next action is due, or -1 when nothing is pending.
    int64_t next_due_ms() const;
    // True once a close was handed out.
    bool closed() const { return closed_; }

    const std::string& label() const { return label_; }

private:
    using AttachRequest = velto::desktop::sdk::session::DesktopSessionAttachRequest;
    using CommandRequest = velto::desktop::sdk::session::DesktopSessionCommandRequest;
    using ServerMessage = velto::desktop::sdk::session::DesktopSessionServerMessage;

    void handle_attach(const AttachRequest& request, int64_t now_ms);
    void handle_command(const CommandRequest& request, int64_t now_ms);
    void queue_action(const ScenarioAction& action, int64_t due_ms);
    void queue_message(const ServerMessage& message, int64_t due_ms, std::string note);
    void queue_bytes(std::vector<uint8_t> frame, int64_t due_ms, std::string note);
    void queue_close(int64_t due_ms, std::string note);
    void build_attached(ServerMessage& message) const;

    // Whether sending a frame starts or ends the session, so that commands
    // are answered as the client sees the session at that moment.
    enum class Session { unchanged, on, off };

    struct Pending {
        int64_t due_ms = 0;
        uint64_t order = 0;
        SimAction action;
        Session session = Session::unchanged;
    };

    void apply_session_changes(int64_t now_ms);

    const SimConfig& config_;
    ConnectionPlan plan_;
    AchievementStore& store_;
    std::string label_;

    std::string protocol_version_;
    SessionView session_;

    bool attach_seen_ = false;
    bool attached_ = false;
    std::string executable_path_;
    int64_t commands_ = 0;

    std::vector<Pending> pending_;
    uint64_t next_order_ = 0;
    bool closing_ = false;  // a bad frame arrived: later frames are ignored
    bool closed_ = false;   // the close was handed out
};

// The payload of a garbage frame: a length-delimited field that claims more
// bytes than follow, which no protobuf parser accepts.
std::vector<uint8_t> garbage_payload();

}  // namespace zeq::desktop_sim
