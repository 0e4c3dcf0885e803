/*
 * Parses scenario directives into stored word lists and turns them into per-connection plans.
 * add_text splits a file into lines for add_line. add_line tokenizes each line, strips an optional
 * "on connection N" prefix and checks the directive by applying it to a throwaway ConnectionPlan.
 * Only the words are kept; nothing else is stored. plan_for replays every matching entry, in the
 * order it was added, onto a fresh plan, so a later line overrides an earlier one field by field.
 */
#include "desktop_sim/scenario.h"

#include <cstdlib>

namespace zeq::desktop_sim {
namespace {

// 24 * 60 * 60 * 1000 = 86,400,000, the upper bound for both millisecond delays and command
// counts.
constexpr int64_t kMaxAmount = 24LL * 60 * 60 * 1000;  // a day of milliseconds, or as many commands

const char kDefaultStatusJson[] = "{\"restricted\":true,\"remainingMinutes\":30}";
const char kDefaultEventJson[] = "{\"kind\":\"play-time-reminder\",\"remainingMinutes\":30}";

bool parse_amount(const std::string& word, int64_t minimum, int64_t& value, std::string& error) {
    // Only plain digits pass, so a sign or blank is rejected. The 12-digit cap keeps strtoll far
    // below int64 overflow. Leading zeros are allowed: "007" parses to 7.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || word.size() > 12) {
        error = "\"" + word + "\" is not a whole number";
        return false;
    }
    value = std::strtoll(word.c_str(), nullptr, 10);
    if (value < minimum || value > kMaxAmount) {
        error = "\"" + word + "\" is out of range";
        return false;
    }
    return true;
}

// Joins words with single spaces, so the original spacing is not kept: {"a", "b  c"} becomes "a b
// c", while unquoted "a   b" becomes "a b".
std::string join_from(const std::vector<std::string>& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        text += words[i];
    }
    return text;
}

bool need_words(const std::vector<std::string>& words, size_t at_least, const char* usage, std::string& error) {
    if (words.size() < at_least) {
        error = std::string("expected: ") + usage;
        return false;
    }
    return true;
}

// Reports the first extra word, words[count], when more than `count` words are present.
bool no_more_words(const std::vector<std::string>& words, size_t count, std::string& error) {
    if (words.size() > count) {
        error = "unexpected \"" + words[count] + "\"";
        return false;
    }
    return true;
}

// words[at...] name an action.
bool parse_action(const std::vector<std::string>& words, size_t at, ScenarioAction& action, std::string& error) {
    if (at >= words.size()) {
        error = "an action is missing";
        return false;
    }
    const std::string& name = words[at];
    using Kind = ScenarioAction::Kind;
    if (name == "anti-addiction") {
        action.kind = Kind::anti_addiction;
        // The JSON words are optional, and each missing one falls back to a default. Passing ''
        // gives an explicitly empty string instead of the default.
        action.first = at + 1 < words.size() ? words[at + 1] : kDefaultStatusJson;
        action.second = at + 2 < words.size() ? words[at + 2] : kDefaultEventJson;
        return no_more_words(words, at + 3, error);
    }
    // These five actions take no arguments, so any word after the name is an error.
    if (name == "attached" || name == "garbage" || name == "oversized" || name == "partial-frame" || name == "close") {
        action.kind = name == "attached"        ? Kind::attached
                      : name == "garbage"       ? Kind::garbage
                      : name == "oversized"     ? Kind::oversized
                      : name == "partial-frame" ? Kind::partial_frame
                                                : Kind::close;
        return no_more_words(words, at + 1, error);
    }
    if (name == "unsolicited-result") {
        action.kind = Kind::unsolicited_result;
        action.first = at + 1 < words.size() ? words[at + 1] : std::string();
        return no_more_words(words, at + 2, error);
    }
    if (name == "detached") {
        action.kind = Kind::detached;
        // Every remaining word becomes the reason, so this action has no upper word limit.
        action.first = words.size() > at + 1 ? join_from(words, at + 1) : "desktop-sim-detached";
        return true;
    }
    if (name == "error") {
        // CODE and CATEGORY are required; the message may be empty when no words follow them.
        if (!need_words(words, at + 3, "error CODE CATEGORY [MESSAGE...]", error)) {
            return false;
        }
        action.kind = Kind::error;
        action.first = words[at + 1];
        action.second = words[at + 2];
        action.third = join_from(words, at + 3);
        return true;
    }
    error = "unknown action \"" + name + "\"";
    return false;
}

bool apply_attach(const std::vector<std::string>& words, ConnectionPlan& plan, std::string& error) {
    // Expects words[0] == "attach" and words[1] naming the reply.
    if (!need_words(words, 2, "attach attached|error|detached|silence ...", error)) {
        return false;
    }
    const std::string& reply = words[1];
    if (reply == "attached" || reply == "silence") {
        plan.attach_reply = reply == "attached" ? AttachReply::attached : AttachReply::silence;
        return no_more_words(words, 2, error);
    }
    if (reply == "error") {
        if (!need_words(words, 4, "attach error CODE CATEGORY [MESSAGE...]", error)) {
            return false;
        }
        plan.attach_reply = AttachReply::error;
        plan.error_code = words[2];
        plan.error_category = words[3];
        plan.error_message = join_from(words, 4);
        return true;
    }
    if (reply == "detached") {
        plan.attach_reply = AttachReply::detached;
        // Without a reason the default text is used; otherwise all following words are joined.
        plan.detach_reason = words.size() > 2 ? join_from(words, 2) : "desktop-sim-detached";
        return true;
    }
    error = "unknown attach reply \"" + reply + "\"";
    return false;
}

// Expects "after N UNIT ACTION...": words[1] is the amount, words[2] the unit and words[3] onward
// the action.
bool apply_after(const std::vector<std::string>& words, ConnectionPlan& plan, std::string& error) {
    if (!need_words(words, 4, "after N ms|commands ACTION", error)) {
        return false;
    }
    TimedAction timed;
    if (words[2] == "ms") {
        timed.trigger = TimedAction::Trigger::after_ms;
    } else if (words[2] == "commands" || words[2] == "command") {
        timed.trigger = TimedAction::Trigger::after_commands;
    } else {
        error = "expected \"ms\" or \"commands\" after the number, not \"" + words[2] + "\"";
        return false;
    }
    // Commands are counted from 1 and are matched by equality in the session handler, so 0
    // commands could never fire; 0 ms means at the attach itself.
    const int64_t minimum = timed.trigger == TimedAction::Trigger::after_ms ? 0 : 1;
    // The amount is checked before the action, so when both are wrong only the amount's error is
    // reported.
    if (!parse_amount(words[1], minimum, timed.amount, error) || !parse_action(words, 3, timed.action, error)) {
        return false;
    }
    plan.actions.push_back(timed);
    return true;
}

bool apply_result(const std::vector<std::string>& words, ConnectionPlan& plan, std::string& error) {
    if (!need_words(words, 3, "result N|* answer|delay MS|drop|fail CODE [MESSAGE...]", error)) {
        return false;
    }
    ResultRule rule;
    // "*" leaves rule.command at 0, which rule_for_command treats as every command.
    if (words[1] != "*" && !parse_amount(words[1], 1, rule.command, error)) {
        return false;
    }
    if (words[2] == "answer" || words[2] == "drop") {
        rule.mode = words[2] == "answer" ? ResultRule::Mode::answer : ResultRule::Mode::drop;
        if (!no_more_words(words, 3, error)) {
            return false;
        }
    } else if (words[2] == "delay") {
        rule.mode = ResultRule::Mode::delay;
        // A delay accepts 0 ms and needs exactly one number after "delay".
        if (!need_words(words, 4, "result N|* delay MS", error) || !parse_amount(words[3], 0, rule.delay_ms, error) ||
            !no_more_words(words, 4, error)) {
            return false;
        }
    } else if (words[2] == "fail") {
        rule.mode = ResultRule::Mode::fail;
        if (!need_words(words, 4, "result N|* fail CODE [MESSAGE...]", error)) {
            return false;
        }
        rule.fail_code = words[3];
        // The message defaults to a fixed text when no words follow CODE.
        rule.fail_message = words.size() > 4 ? join_from(words, 4) : "Failed by the desktop simulator's scenario";
    } else {
        error = "unknown result mode \"" + words[2] + "\"";
        return false;
    }
    plan.result_rules.push_back(rule);
    return true;
}

bool apply_user(const std::vector<std::string>& words, ConnectionPlan& plan, std::string& error) {
    if (!need_words(words, 2, "user ID [ACCOUNT [NICKNAME...]]", error)) {
        return false;
    }
    // ACCOUNT and NICKNAME are set only when given. Because plan_for applies lines onto one shared
    // plan, an earlier line's account or nickname survives a later "user" line that omits them.
    plan.user_id = words[1];
    if (words.size() > 2) {
        plan.account_id = words[2];
    }
    if (words.size() > 3) {
        plan.nickname = join_from(words, 3);
    }
    return true;
}

// Applies one directive (without its "on connection N" prefix) to `plan`.
bool apply_directive(const std::vector<std::string>& words, ConnectionPlan& plan, std::string& error) {
    // Callers guarantee that words is non-empty.
    const std::string& name = words[0];
    if (name == "attach") {
        return apply_attach(words, plan, error);
    }
    if (name == "protocol-version") {
        if (!need_words(words, 2, "protocol-version VALUE ('' for an empty one)", error) ||
            !no_more_words(words, 2, error)) {
            return false;
        }
        plan.protocol_version = words[1];
        return true;
    }
    if (name == "user") {
        return apply_user(words, plan, error);
    }
    if (name == "capabilities") {
        // The capability list is parsed into a local set and stored only on success, so a bad list
        // leaves the plan unchanged.
        CapabilitySet set;
        if (!need_words(words, 2, "capabilities LIST|none|all", error) || !no_more_words(words, 2, error) ||
            !parse_capability_list(words[1], set, error)) {
            return false;
        }
        plan.capabilities = set;
        return true;
    }
    if (name == "after") {
        return apply_after(words, plan, error);
    }
    if (name == "result") {
        return apply_result(words, plan, error);
    }
    error = "unknown directive \"" + name + "\"";
    return false;
}

}  // namespace

// Starts from a default answer rule and scans every rule in order, so the last matching rule wins,
// whether it is numbered or "*". Example: with "result 2 delay 500" followed by "result * drop",
// command 2 is dropped.
ResultRule ConnectionPlan::rule_for_command(int64_t command) const {
    ResultRule chosen;
    for (const ResultRule& rule : result_rules) {
        if (rule.command == 0 || rule.command == command) {
            chosen = rule;
        }
    }
    return chosen;
}

// Clears `words` first, so the caller always gets only this line's words.
bool split_directive(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    size_t pos = 0;
    while (pos < line.size()) {
        const char ch = line[pos];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            ++pos;
            continue;
        }
        if (ch == '\'') {
            // A quoted word runs up to the next quote, blanks included; '' yields an empty word.
            const size_t end = line.find('\'', pos + 1);
            if (end == std::string::npos) {
                error = "unterminated quote";
                return false;
            }
            words.push_back(line.substr(pos + 1, end - pos - 1));
            pos = end + 1;
            continue;
        }
        // A quote also ends an unquoted word: "ab'c d'" splits into "ab" and "c d".
        const size_t end = line.find_first_of(" \t\r\n'", pos);
        words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? line.size() : end;
    }
    return true;
}

bool Scenario::add_line(const std::string& line, std::string& error) {
    const size_t first = line.find_first_not_of(" \t\r\n");
    // A '#' counts as a comment only as the first non-blank character.
    if (first == std::string::npos || line[first] == '#') {
        return true;
    }
    Entry entry;
    if (!split_directive(line, entry.words, error)) {
        return false;
    }
    if (entry.words.size() >= 1 && entry.words[0] == "on") {
        // At least four words are needed so that a directive follows "on connection N".
        if (entry.words.size() < 4 || entry.words[1] != "connection") {
            error = "expected: on connection N DIRECTIVE";
            return false;
        }
        // The minimum of 1 keeps 0 reserved for "every connection".
        if (!parse_amount(entry.words[2], 1, entry.connection, error)) {
            return false;
        }
        entry.words.erase(entry.words.begin(), entry.words.begin() + 3);
    }
    if (entry.words.empty()) {
        error = "empty directive";
        return false;
    }
    // The scratch plan exists only to run the same checks plan_for will later rely on; it is then
    // discarded.
    ConnectionPlan scratch;
    if (!apply_directive(entry.words, scratch, error)) {
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

// Any earlier lines remain added in entries_ when a later line fails.
bool Scenario::add_text(const std::string& text, const std::string& source, std::string& error) {
    size_t start = 0;
    int line_number = 0;
    // Using <= means text ending in a newline yields one last empty line, which add_line ignores.
    // Empty text is processed as one empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Line numbers count from 1 for the "<source>:<line>" prefix.
        ++line_number;
        std::string line_error;
        if (!add_line(text.substr(start, end - start), line_error)) {
            error = source + ":" + std::to_string(line_number) + ": " + line_error;
            return false;
        }
        start = end + 1;
    }
    return true;
}

ConnectionPlan Scenario::plan_for(int64_t connection_index) const {
    ConnectionPlan plan;
    for (const Entry& entry : entries_) {
        // Entries with connection 0 apply to every connection index.
        if (entry.connection == 0 || entry.connection == connection_index) {
            std::string ignored;
            // Errors can be ignored here because add_line already applied these same words
            // successfully.
            apply_directive(entry.words, plan, ignored);  // checked when the line was added
        }
    }
    return plan;
}

const char* scenario_help() {
    return "Scenario lines (--scenario FILE, one per line, or --directive LINE):\n"
           "  Words are separated by blanks; 'single quotes' keep a word whole ('' is empty).\n"
           "  Blank lines and lines starting with # are ignored. A line may start with\n"
           "  \"on connection N\" (accepted connections count from 1); otherwise it applies\n"
           "  to every connection. Later lines override earlier ones.\n"
           "    attach attached                       answer attach normally (default)\n"
           "    attach error CODE CATEGORY [MESSAGE]  answer attach with an error\n"
           "    attach detached [REASON]              answer attach with detached\n"
           "    attach silence                        leave attach unanswered\n"
           "    protocol-version VALUE                desktop_protocol_version to send ('' = empty)\n"
           "    user ID [ACCOUNT [NICKNAME]]          the signed-in user\n"
           "    capabilities LIST|none|all            granted capability flags\n"
           "    result N|* answer|drop|delay MS       how the N-th command (or every one) is answered\n"
           "    result N|* fail CODE [MESSAGE]        answer it with a failure instead of running it\n"
           "    after N ms ACTION                     N ms after the attach request arrived\n"
           "    after N commands ACTION               once the N-th command was answered\n"
           "  ACTION is one of:\n"
           "    anti-addiction [STATUS_JSON [EVENT_JSON]]\n"
           "    attached                              send the attached answer again\n"
           "    unsolicited-result [REQUEST_ID]       a command_result nobody asked for\n"
           "    detached [REASON]\n"
           "    error CODE CATEGORY [MESSAGE]\n"
           "    garbage                               a frame whose payload does not parse\n"
           "    oversized                             a frame header announcing 16 MiB + 1 bytes\n"
           "    partial-frame                         a frame header announcing 64 bytes, then 10 of them\n"
           "    close                                 close the pipe\n"
           "  Example: on connection 1 after 0 ms close\n"
           "           after 2 commands anti-addiction '{\"restricted\":true}' ''\n";
}

}  // namespace zeq::desktop_sim
