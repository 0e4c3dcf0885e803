#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_sim/sim_config.h"

namespace zeq::desktop_sim {

// Something the simulated desktop sends (or does) on its own during a session.
struct ScenarioAction {
    enum class Kind {
        anti_addiction,      // first: status JSON, second: event JSON
        attached,            // the attached answer once more
        unsolicited_result,  // first: request id (empty: a fresh one)
        detached,            // first: reason
        error,               // first: code, second: category, third: message
        garbage,             // a frame whose payload does not parse
        oversized,           // a frame header announcing more than 16 MiB
        partial_frame,       // a frame header, then only part of the payload it announces
        close,               // closes the pipe
    };
    Kind kind = Kind::close;
    std::string first;
    std::string second;
    std::string third;
};

struct TimedAction {
    enum class Trigger {
        after_ms,        // `amount` ms after the first attach request arrived
        after_commands,  // once the `amount`-th command of the connection was answered
    };
    Trigger trigger = Trigger::after_ms;
    int64_t amount = 0;
    ScenarioAction action;
};

struct ResultRule {
    int64_t command = 0;  // the connection's n-th command, counted from 1; 0 for every command
    // fail: answered at once with success false, `fail_code` and
    // `fail_message`, without running the command (nothing is applied).
    enum class Mode { answer, delay, drop, fail } mode = Mode::answer;
    int64_t delay_ms = 0;
    std::string fail_code;
    std::string fail_message;
};

enum class AttachReply { attached, error, detached, silence };

// Everything the scenario says about one connection.
struct ConnectionPlan {
    AttachReply attach_reply = AttachReply::attached;
    std::string error_code;
    std::string error_category;
    std::string error_message;
    std::string detach_reason;
    std::optional<std::string> protocol_version;
    std::optional<std::string> user_id;
    std::optional<std::string> account_id;
    std::optional<std::string> nickname;
    std::optional<CapabilitySet> capabilities;
    std::vector<TimedAction> actions;
    std::vector<ResultRule> result_rules;  // the last matching rule wins

    // How the connection's n-th command is answered.
    ResultRule rule_for_command(int64_t command) const;
};

// Splits a directive line into words. Blanks separate words; a word in single
// quotes is taken literally, blanks included ('' is an empty word).
bool split_directive(const std::string& line, std::vector<std::string>& words, std::string& error);

// The scenario: directive lines in order. A line may start with
// "on connection N" (N counts accepted connections from 1); without it the
// line applies to every connection.
class Scenario {
public:
    // Adds one line; blank lines and lines starting with '#' are ignored.
    bool add_line(const std::string& line, std::string& error);
    // Adds every line of a scenario file; errors name "<source>:<line>".
    bool add_text(const std::string& text, const std::string& source, std::string& error);

    ConnectionPlan plan_for(int64_t connection_index) const;
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        int64_t connection = 0;  // 0: every connection
        std::vector<std::string> words;
    };
    std::vector<Entry> entries_;
};

// The directive format, for --help.
const char* scenario_help();

}  // namespace zeq::desktop_sim
