// The values scripts receive: dictionaries with their key order, the JSON
// rules, command payloads, and the signal made from each session event.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "adapter/desktop_command_calls.h"
#include "adapter/desktop_signals.h"
#include "adapter/json_rules.h"
#include "adapter/script_dictionaries.h"

namespace zeq::adapter {
namespace {

using Kind = ScriptValue::Kind;
using Strings = std::vector<std::string>;

// Looks the key up and records a non-fatal failure when it is absent, then hands back a shared
// default value instead of dereferencing null, so chained lookups such as at(at(d,
// "user_profile"), "nickname") keep the test running after a missing key.
const ScriptValue& at(const ScriptValue& dictionary, const char* key) {
    static const ScriptValue missing;
    const ScriptValue* value = dictionary.find(key);
    EXPECT_NE(value, nullptr) << "no key " << key;
    return value != nullptr ? *value : missing;
}

// Accepts only generated event ids: exactly 32 characters, each a hex digit and none uppercase. So
// "0123456789abcdef0123456789abcdef" passes, the same text with an 'A' fails, and 31 or 33
// characters fail.
bool is_identifier(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (char ch : text) {
        // The cast to unsigned char matters because passing a negative char to isxdigit or isupper
        // is undefined behaviour.
        if (!std::isxdigit(static_cast<unsigned char>(ch)) || std::isupper(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

// The expected key order of every capabilities dictionary. All keys but the last are boolean
// flags; the last holds a list of field numbers, which is why the loops below stop one short of
// the end.
const Strings kCapabilityKeys = {"achievements",   "user_context", "hosted_bootstrap",
                                 "anti_addiction", "lying_bottle", "cloud_archive",
                                 "leaderboard",    "share",        "enabled_field_numbers"};

// --- session and capabilities ------------------------------------------------

TEST(SessionDictionary, KeyOrderAndEmptySession) {
    // A default snapshot stands for a session with nothing filled in.
    const ScriptValue session = session_dictionary(desktop::DesktopSessionSnapshot{});
    ASSERT_EQ(session.kind(), Kind::dictionary);
    // keys() is compared as a vector, so the order of insertion is checked, not just the set of
    // keys.
    EXPECT_EQ(session.keys(), (Strings{"desktop_session_id", "user_id", "account_id", "login_state", "app_id",
                                       "capabilities", "validated_executable_path", "install_root", "message",
                                       "user_profile", "channel_state", "attach_state", "attach_source",
                                       "anti_addiction_status", "anti_addiction_event", "desktop_protocol_version"}));
    // Only text entries must be empty; the integer app id, the nested dictionaries and the JSON
    // values are checked separately below.
    for (const ScriptEntry& entry : session.entries()) {
        if (entry.value.kind() == Kind::text) {
            EXPECT_EQ(entry.value.as_text(), "") << entry.key;
        }
    }
    EXPECT_EQ(at(session, "app_id").kind(), Kind::integer);
    EXPECT_EQ(at(session, "app_id").as_int(), 0);
    // Empty anti-addiction texts follow the JSON value rule, which makes them nil.
    EXPECT_EQ(at(session, "anti_addiction_status").kind(), Kind::json_value);
    // The value keeps its JSON kind even though the text behind it is empty.
    EXPECT_EQ(at(session, "anti_addiction_status").as_text(), "");

    const ScriptValue& profile = at(session, "user_profile");
    EXPECT_EQ(profile.keys(), (Strings{"nickname", "display_tag", "avatar_available", "avatar_version"}));
    EXPECT_EQ(at(profile, "avatar_available").kind(), Kind::boolean);
    EXPECT_FALSE(at(profile, "avatar_available").as_bool());

    const ScriptValue& caps = at(session, "capabilities");
    EXPECT_EQ(caps.keys(), kCapabilityKeys);
    // Stops before "enabled_field_numbers", which is a list of integers rather than a flag.
    for (size_t i = 0; i + 1 < kCapabilityKeys.size(); ++i) {
        EXPECT_FALSE(at(caps, kCapabilityKeys[i].c_str()).as_bool()) << kCapabilityKeys[i];
    }
    // With no capabilities granted the list is empty rather than missing.
    EXPECT_TRUE(at(caps, "enabled_field_numbers").as_integers().empty());
}

TEST(SessionDictionary, CarriesEverySnapshotField) {
    desktop::DesktopSessionSnapshot s;
    s.desktop_session_id = "sess";
    s.user_id = "user";
    s.account_id = "acct";
    s.login_state = "signed-in";
    // This is the largest 32-bit unsigned value; the check below expects it back as 4294967295, so
    // the conversion widens and does not wrap to -1.
    s.app_id = 4294967295u;
    // Field 1 maps to "achievements" and field 6 to "anti_addiction", as the last two checks of
    // this test show.
    s.capabilities = {{1, true}, {6, true}};
    s.validated_executable_path = "C:/Games/x.exe";
    s.install_root = "C:/Games";
    s.message = "hello";
    // The non-ASCII bytes in the nickname must come back byte for byte.
    s.user_profile = {"Nick \xE2\x98\x85", "Nick#1", true, "v3"};
    s.channel_state = "open";
    s.attach_state = "ok";
    s.attach_source = "pipe";
    // A valid JSON object for the status and a text that is not JSON for the event: both come back
    // with their text unchanged, the second by the raw-text rule for failed parses.
    s.anti_addiction_status_json = "{\"a\":1}";
    s.anti_addiction_event_json = "not json";
    s.desktop_protocol_version = "1";

    const ScriptValue d = session_dictionary(s);
    EXPECT_EQ(at(d, "desktop_session_id").as_text(), "sess");
    EXPECT_EQ(at(d, "user_id").as_text(), "user");
    EXPECT_EQ(at(d, "account_id").as_text(), "acct");
    EXPECT_EQ(at(d, "login_state").as_text(), "signed-in");
    EXPECT_EQ(at(d, "app_id").as_int(), 4294967295LL);  // never negative
    EXPECT_EQ(at(d, "validated_executable_path").as_text(), "C:/Games/x.exe");
    EXPECT_EQ(at(d, "install_root").as_text(), "C:/Games");
    EXPECT_EQ(at(d, "message").as_text(), "hello");
    EXPECT_EQ(at(at(d, "user_profile"), "nickname").as_text(), "Nick \xE2\x98\x85");
    EXPECT_EQ(at(at(d, "user_profile"), "display_tag").as_text(), "Nick#1");
    EXPECT_TRUE(at(at(d, "user_profile"), "avatar_available").as_bool());
    EXPECT_EQ(at(at(d, "user_profile"), "avatar_version").as_text(), "v3");
    EXPECT_EQ(at(d, "channel_state").as_text(), "open");
    EXPECT_EQ(at(d, "attach_state").as_text(), "ok");
    EXPECT_EQ(at(d, "attach_source").as_text(), "pipe");
    EXPECT_EQ(at(d, "anti_addiction_status").kind(), Kind::json_value);
    EXPECT_EQ(at(d, "anti_addiction_status").as_text(), "{\"a\":1}");
    EXPECT_EQ(at(d, "anti_addiction_event").as_text(), "not json");
    EXPECT_EQ(at(d, "desktop_protocol_version").as_text(), "1");
    EXPECT_TRUE(at(at(d, "capabilities"), "achievements").as_bool());
    EXPECT_TRUE(at(at(d, "capabilities"), "anti_addiction").as_bool());
}

// From the expected flags below, the named keys map to field numbers 1, 3, 4, 6, 7, 8, 9 and 10 in
// key order. A false entry and an absent entry give the same false flag.
TEST(CapabilitiesDictionary, FlagsByFieldNumber) {
    // 2 is reserved and 5 unused: they have no named key but are listed when granted.
    const std::unordered_map<int32_t, bool> map = {{10, true}, {3, true}, {1, false}, {2, true}, {5, true},
                                                   {9, false}, {4, true}, {7, true},  {8, true}};
    const ScriptValue caps = capabilities_dictionary(map);
    EXPECT_EQ(caps.keys(), kCapabilityKeys);
    const std::vector<std::pair<const char*, bool>> expected = {
        {"achievements", false}, {"user_context", true},  {"hosted_bootstrap", true}, {"anti_addiction", false},
        {"lying_bottle", true},  {"cloud_archive", true}, {"leaderboard", false},     {"share", true}};
    for (const auto& [key, flag] : expected) {
        EXPECT_EQ(at(caps, key).kind(), Kind::boolean);
        EXPECT_EQ(at(caps, key).as_bool(), flag) << key;
    }
    EXPECT_EQ(at(caps, "enabled_field_numbers").kind(), Kind::integers);
    // Only fields mapped to true are listed, and in ascending order even though the input is an
    // unordered map: 1 and 9 are false, 6 is absent.
    EXPECT_EQ(at(caps, "enabled_field_numbers").as_integers(), (std::vector<int32_t>{2, 3, 4, 5, 7, 8, 10}));
}

// --- results and errors --------------------------------------------------------

TEST(CommandResultDictionary, KeysAndValues) {
    // The request id has the 32-character lowercase hex form that is_identifier accepts.
    desktop::DesktopCommandResult r;
    r.request_id = "0123456789abcdef0123456789abcdef";
    r.success = true;
    r.code = "OK";
    r.message = "done";
    r.content_json = "{\"x\": [1, 2]}";
    r.content_bytes = {0x01, 0x02, 0x03};
    const ScriptValue d = command_result_dictionary(r);
    EXPECT_EQ(d.keys(), (Strings{"request_id", "success", "code", "message", "content_json", "content_bytes"}));
    EXPECT_EQ(at(d, "request_id").as_text(), r.request_id);
    EXPECT_TRUE(at(d, "success").as_bool());
    EXPECT_EQ(at(d, "code").as_text(), "OK");
    EXPECT_EQ(at(d, "message").as_text(), "done");
    // The content is handed over as text, never parsed.
    EXPECT_EQ(at(d, "content_json").kind(), Kind::text);
    EXPECT_EQ(at(d, "content_json").as_text(), "{\"x\": [1, 2]}");
    EXPECT_EQ(at(d, "content_bytes").kind(), Kind::bytes);
    EXPECT_EQ(at(d, "content_bytes").as_bytes(), (std::vector<uint8_t>{1, 2, 3}));

    // A default result still has a content_bytes entry of bytes kind, just empty.
    const ScriptValue empty = command_result_dictionary(desktop::DesktopCommandResult{});
    EXPECT_EQ(at(empty, "content_bytes").kind(), Kind::bytes);
    EXPECT_TRUE(at(empty, "content_bytes").as_bytes().empty());
}

// An error built from an SdkError carries the channel and attach states; the fixed validation
// error below has only the first four keys.
TEST(ErrorDictionaries, QueuedErrorHasStatesValidationErrorDoesNot) {
    desktop::SdkError e;
    e.code = "DESKTOP_SESSION_REQUIRED";
    e.message = "m";
    e.category = "channel";
    e.retryable = true;
    e.channel_state = "closed";
    e.attach_state = "detached";
    const ScriptValue d = error_dictionary(e);
    EXPECT_EQ(d.keys(), (Strings{"code", "message", "category", "retryable", "channel_state", "attach_state"}));
    EXPECT_EQ(at(d, "code").as_text(), "DESKTOP_SESSION_REQUIRED");
    EXPECT_EQ(at(d, "message").as_text(), "m");
    EXPECT_EQ(at(d, "category").as_text(), "channel");
    EXPECT_TRUE(at(d, "retryable").as_bool());
    EXPECT_EQ(at(d, "channel_state").as_text(), "closed");
    EXPECT_EQ(at(d, "attach_state").as_text(), "detached");

    const ScriptValue v = invalid_achievement_key_dictionary();
    EXPECT_EQ(v.keys(), (Strings{"code", "message", "category", "retryable"}));
    EXPECT_EQ(at(v, "code").as_text(), "INVALID_INPUT");
    EXPECT_EQ(at(v, "message").as_text(), "Achievement key is required");
    EXPECT_EQ(at(v, "category").as_text(), "validation");
    EXPECT_EQ(at(v, "retryable").kind(), Kind::boolean);
    EXPECT_FALSE(at(v, "retryable").as_bool());
}

// --- JSON rules ------------------------------------------------------------------

TEST(JsonRules, ValueAndObjectRulesForEveryOutcome) {
    using O = JsonParseOutcome;
    // One row per combination: whether the text is empty, how parsing went, and the expected use
    // as a plain value and as an object.
    struct Case {
        bool empty;
        O outcome;
        JsonValueUse value;
        JsonObjectUse object;
    };
    // An empty text gives nil and an empty object whatever the outcome. A non-empty text with no
    // parser available is nil as a value but raw JSON as an object, and a failed parse is kept as
    // raw text or raw JSON.
    const Case cases[] = {
        {true, O::parsed_dictionary, JsonValueUse::nil, JsonObjectUse::empty},
        {true, O::unavailable, JsonValueUse::nil, JsonObjectUse::empty},
        {false, O::unavailable, JsonValueUse::nil, JsonObjectUse::raw_json},
        {false, O::failed, JsonValueUse::raw_text, JsonObjectUse::raw_json},
        {false, O::parsed_dictionary, JsonValueUse::parsed, JsonObjectUse::parsed},
        // Valid JSON that is no object (an array, a number) still arrives as a Dictionary.
        {false, O::parsed_other, JsonValueUse::parsed, JsonObjectUse::raw_json},
    };
    for (const Case& c : cases) {
        // The outcome is printed as an int because the enum has no stream operator for the failure
        // message.
        EXPECT_EQ(json_value_use(c.empty, c.outcome), c.value) << c.empty << " " << static_cast<int>(c.outcome);
        EXPECT_EQ(json_object_use(c.empty, c.outcome), c.object) << c.empty << " " << static_cast<int>(c.outcome);
    }
}

// --- command calls -----------------------------------------------------------------

TEST(CommandCalls, UnlockPayload) {
    // The achievement key goes into string_value, not the payload. The payload keys follow the
    // fixed order eventId, occurredAt, appId, with the time kept as an integer.
    auto with_event = unlock_achievement_call("first_blood", "evt-1", 1700000000, 77);
    ASSERT_TRUE(with_event);
    EXPECT_EQ(with_event->command_type, 2);
    EXPECT_EQ(with_event->required_capability, 1);
    EXPECT_EQ(with_event->string_value, "first_blood");
    const ScriptValue p = ScriptValue::dictionary(with_event->payload);
    EXPECT_EQ(p.keys(), (Strings{"eventId", "occurredAt", "appId"}));
    EXPECT_EQ(at(p, "eventId").as_text(), "evt-1");
    EXPECT_EQ(at(p, "occurredAt").kind(), Kind::integer);
    EXPECT_EQ(at(p, "occurredAt").as_int(), 1700000000);
    EXPECT_EQ(at(p, "appId").as_int(), 77);

    // An empty event id is replaced by a generated identifier, and zero time and app id are left
    // out, so the payload holds eventId alone.
    auto minimal = unlock_achievement_call("k", "", 0, 0);
    ASSERT_TRUE(minimal);
    ASSERT_EQ(minimal->payload.size(), 1u);
    EXPECT_EQ(minimal->payload[0].key, "eventId");
    EXPECT_TRUE(is_identifier(minimal->payload[0].value.as_text())) << minimal->payload[0].value.as_text();
    // A second call with the same arguments must generate a different id, so ids are made per
    // call.
    auto again = unlock_achievement_call("k", "", 0, 0);
    EXPECT_NE(again->payload[0].value.as_text(), minimal->payload[0].value.as_text());

    // An empty key yields no call at all.
    EXPECT_FALSE(unlock_achievement_call("", "evt", 1, 1));
    // A key of blanks is accepted as it stands, and negative time and app id are omitted just like
    // zero.
    auto blanks = unlock_achievement_call("   ", "", -3, -1);  // no trimming; negatives are left out
    ASSERT_TRUE(blanks);
    EXPECT_EQ(blanks->string_value, "   ");
    EXPECT_EQ(ScriptValue::dictionary(blanks->payload).keys(), (Strings{"eventId"}));
}

TEST(CommandCalls, ProgressPayload) {
    // The progress value is stored as a real. The empty source key, the time of -1 and the app id
    // of 0 are all omitted, leaving progressValue and eventId.
    auto call = report_progress_call("collector", 0.5, "", "evt-9", -1, 0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command_type, 3);
    EXPECT_EQ(call->required_capability, 1);
    EXPECT_EQ(call->string_value, "collector");
    const ScriptValue p = ScriptValue::dictionary(call->payload);
    EXPECT_EQ(p.keys(), (Strings{"progressValue", "eventId"}));
    EXPECT_EQ(at(p, "progressValue").kind(), Kind::real);
    EXPECT_DOUBLE_EQ(at(p, "progressValue").as_real(), 0.5);
    EXPECT_EQ(at(p, "eventId").as_text(), "evt-9");

    auto full = report_progress_call("collector", 3.0, "chests", "", 12, 4);
    const ScriptValue f = ScriptValue::dictionary(full->payload);
    // With every field present the order is progressValue, progressSourceKey, eventId, occurredAt,
    // appId; the empty event id here is generated.
    EXPECT_EQ(f.keys(), (Strings{"progressValue", "progressSourceKey", "eventId", "occurredAt", "appId"}));
    EXPECT_EQ(at(f, "progressSourceKey").as_text(), "chests");
    EXPECT_TRUE(is_identifier(at(f, "eventId").as_text()));

    // As with unlocks, an empty achievement key yields no call.
    EXPECT_FALSE(report_progress_call("", 1.0, "s", "e", 1, 1));
}

TEST(CommandCalls, ClearPingCapabilitiesAndLow32Bits) {
    // An app id of 0 gives an empty payload; 7 gives a single appId entry.
    const DesktopCommandCall none = clear_achievements_call(0);
    EXPECT_EQ(none.command_type, 16);
    EXPECT_EQ(none.required_capability, 1);
    EXPECT_EQ(none.string_value, "");
    EXPECT_TRUE(none.payload.empty());
    const DesktopCommandCall seven = clear_achievements_call(7);
    EXPECT_EQ(ScriptValue::dictionary(seven.payload).keys(), (Strings{"appId"}));
    EXPECT_EQ(seven.payload[0].value.as_int(), 7);

    // Ping and get-capabilities require capability 0, unlike the achievement commands, which
    // require 1.
    EXPECT_EQ(ping_call().command_type, 1);
    EXPECT_EQ(ping_call().required_capability, 0);
    EXPECT_TRUE(ping_call().payload.empty());
    EXPECT_EQ(get_capabilities_call().command_type, 5);
    EXPECT_EQ(get_capabilities_call().required_capability, 0);

    // Only the low 32 bits survive, read as a signed value: 0x100000005 gives 5, 0xFFFFFFFF gives
    // -1, and 0x80000000 gives INT32_MIN.
    EXPECT_EQ(low_32_bits(22), 22);
    EXPECT_EQ(low_32_bits(-1), -1);
    EXPECT_EQ(low_32_bits(0x100000005LL), 5);
    EXPECT_EQ(low_32_bits(0xFFFFFFFFLL), -1);
    EXPECT_EQ(low_32_bits(0x80000000LL), INT32_MIN);
}

// --- signals ---------------------------------------------------------------------

std::string kind_name(Kind kind) {
    // Only the three kinds used by the declarations get names, so a parameter of any other kind
    // prints as "other" and fails the comparison below.
    switch (kind) {
    case Kind::integer:
        return "int";
    case Kind::text:
        return "text";
    case Kind::dictionary:
        return "dict";
    default:
        return "other";
    }
}

// Each declaration is flattened to "name param:kind ...", so one comparison checks the signal
// order, the parameter names and their types together.
TEST(DesktopSignals, DeclarationsInRegistrationOrder) {
    const auto& signals = desktop_client_signals();
    std::vector<std::string> described;
    for (const SignalDeclaration& s : signals) {
        std::string line = s.name;
        for (const SignalParameter& p : s.parameters) {
            line += " " + std::string(p.name) + ":" + kind_name(p.type);
        }
        described.push_back(line);
    }
    EXPECT_EQ(described,
              (Strings{"connection_state_changed state:int reason:text", "desktop_attached session:dict",
                       "command_completed request_id:text result:dict", "desktop_notification_received result:dict",
                       "anti_addiction_changed status:dict event:dict", "desktop_detached reason:text",
                       "sdk_error error:dict"}));
}

// Every event kind gives the declared signal with arguments of the declared types.
TEST(DesktopSignals, EachEventKindMapsToItsSignal) {
    using EK = desktop::DesktopSessionEventKind;
    // A JSON object arrives as a Dictionary.
    const auto type_of = [](const ScriptValue& v) {
        // A JSON object argument is counted as a dictionary because the declarations only say
        // dict; the anti-addiction arguments are of this kind.
        return v.kind() == Kind::json_object ? Kind::dictionary : v.kind();
    };
    const std::vector<std::pair<EK, std::string>> kinds = {{EK::state_changed, "connection_state_changed"},
                                                           {EK::attached, "desktop_attached"},
                                                           {EK::command_completed, "command_completed"},
                                                           {EK::notification, "desktop_notification_received"},
                                                           {EK::anti_addiction_changed, "anti_addiction_changed"},
                                                           {EK::detached, "desktop_detached"},
                                                           {EK::error, "sdk_error"}};
    // Each event is otherwise default-constructed, so this checks the mapping and the argument
    // types, not the values.
    for (const auto& [kind, name] : kinds) {
        desktop::DesktopSessionEvent event;
        event.kind = kind;
        auto emission = signal_for_event(event);
        ASSERT_TRUE(emission) << name;
        EXPECT_EQ(emission->signal, name);
        // Finds the declaration with the same name by a linear scan; a missing one fails the
        // ASSERT below.
        const SignalDeclaration* declared = nullptr;
        for (const SignalDeclaration& s : desktop_client_signals()) {
            if (name == s.name) {
                declared = &s;
            }
        }
        ASSERT_NE(declared, nullptr);
        // The argument count must match the declaration before the types are compared index by
        // index.
        ASSERT_EQ(emission->arguments.size(), declared->parameters.size()) << name;
        for (size_t i = 0; i < emission->arguments.size(); ++i) {
            EXPECT_EQ(type_of(emission->arguments[i]), declared->parameters[i].type) << name << " #" << i;
        }
    }
    desktop::DesktopSessionEvent unknown;
    // A value outside the enumerators produces no emission rather than a guessed signal.
    unknown.kind = static_cast<EK>(42);
    EXPECT_FALSE(signal_for_event(unknown));
}

TEST(DesktopSignals, ArgumentsComeFromTheEventsOwnFields) {
    using EK = desktop::DesktopSessionEventKind;
    // The state comes out as an integer first argument and the reason as text.
    desktop::DesktopSessionEvent state;
    state.kind = EK::state_changed;
    state.state = 3;
    state.reason = "desktop-session-attached";
    auto s = signal_for_event(state);
    EXPECT_EQ(s->arguments[0].as_int(), 3);
    EXPECT_EQ(s->arguments[1].as_text(), "desktop-session-attached");

    // The request id appears twice: as the first argument and again inside the result dictionary.
    desktop::DesktopSessionEvent done;
    done.kind = EK::command_completed;
    done.result.request_id = "abc";
    done.result.code = "OK";
    auto c = signal_for_event(done);
    EXPECT_EQ(c->arguments[0].as_text(), "abc");
    EXPECT_EQ(at(c->arguments[1], "request_id").as_text(), "abc");
    EXPECT_EQ(at(c->arguments[1], "code").as_text(), "OK");

    // The status must come first and the event second; the empty event text stays empty.
    desktop::DesktopSessionEvent anti;
    anti.kind = EK::anti_addiction_changed;
    anti.anti_addiction_status_json = "{\"a\":1}";
    anti.anti_addiction_event_json = "";
    auto a = signal_for_event(anti);
    EXPECT_EQ(a->arguments[0].kind(), Kind::json_object);
    EXPECT_EQ(a->arguments[0].as_text(), "{\"a\":1}");  // status first
    EXPECT_EQ(a->arguments[1].as_text(), "");

    desktop::DesktopSessionEvent detached;
    detached.kind = EK::detached;
    detached.reason = "user-signed-out";
    EXPECT_EQ(signal_for_event(detached)->arguments[0].as_text(), "user-signed-out");

    // The error dictionary is built from the event's own error fields.
    desktop::DesktopSessionEvent error;
    error.kind = EK::error;
    error.error.code = "APP_ID_REQUIRED";
    error.error.category = "validation";
    auto e = signal_for_event(error);
    EXPECT_EQ(at(e->arguments[0], "code").as_text(), "APP_ID_REQUIRED");
    EXPECT_EQ(at(e->arguments[0], "category").as_text(), "validation");
}

}  // namespace
}  // namespace zeq::adapter
