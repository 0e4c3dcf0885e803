#pragma once

#include <cstdint>
#include <string>

#include "desktop_sim/achievement_store.h"
#include "desktop_sim/sim_config.h"

namespace velto::desktop::sdk::session {
class DesktopSessionCommandRequest;
class DesktopSessionCommandResponse;
}  // namespace velto::desktop::sdk::session

namespace zeq::desktop_sim {

// What a command sees of the session it arrives in.
struct SessionView {
    std::string session_id;
    std::string user_id;
    std::string account_id;
    std::string nickname;
    std::string display_tag;
    uint32_t app_id = 0;  // from the attach request
    CapabilitySet capabilities;
};

// Runs one command of an attached session and fills every field of
// `response`, the request id copied byte for byte. Achievements are kept for
// the session's user and the payload's "appId" when it names one, else the
// session's app.
void run_command(const SessionView& session, AchievementStore& store,
                 const velto::desktop::sdk::session::DesktopSessionCommandRequest& request,
                 velto::desktop::sdk::session::DesktopSessionCommandResponse& response);

// Fills `response` as a failure with `code` and `message`.
void set_command_failure(velto::desktop::sdk::session::DesktopSessionCommandResponse& response, const std::string& code,
                         const std::string& message);

}  // namespace zeq::desktop_sim
