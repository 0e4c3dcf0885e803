/*
 * Converts between the SDK's session structs and the protobuf messages exchanged with the desktop,
 * with no shared state. The two encoders check their required fields, fill one body of a
 * DesktopSessionClientMessage and serialize it into a byte vector. The decoder checks the length,
 * parses a DesktopSessionServerMessage and copies whichever body is set into a
 * DesktopServerMessage, marking its kind. Every failure except the two attach checks reports the
 * same invalid-payload validation error, and only its message differs.
 */
#include "desktop/desktop_codec.h"

#include <string>

#include "desktop_session.pb.h"

namespace zeq::desktop {
namespace {

namespace pb = velto::desktop::sdk::session;

// Every parse, serialize and length failure in this file shares this code and category, so callers
// can only tell them apart by the message.
void set_codec_error(SdkError& error, const char* message) {
    error = make_sdk_error(error_codes::kInvalidProtobufPayload, message, error_categories::kValidation);
}

// Serializes into a temporary string first, so `payload` is only replaced once serialization has
// succeeded.
bool serialize(const pb::DesktopSessionClientMessage& message, std::vector<uint8_t>& payload) {
    std::string bytes;
    if (!message.SerializeToString(&bytes)) {
        return false;
    }
    payload.assign(bytes.begin(), bytes.end());
    return true;
}

void convert_snapshot(const pb::DesktopSessionAttachedResponse& in, DesktopSessionSnapshot& out) {
    // Resetting first means profile fields and capability entries from an earlier snapshot cannot
    // survive into this one when the new message leaves them out.
    out = DesktopSessionSnapshot{};
    out.desktop_session_id = in.desktop_session_id();
    out.user_id = in.user_id();
    out.account_id = in.account_id();
    out.login_state = in.login_state();
    out.app_id = in.app_id();
    out.validated_executable_path = in.validated_executable_path();
    out.install_root = in.install_root();
    out.message = in.message();
    out.channel_state = in.channel_state();
    out.attach_state = in.attach_state();
    out.attach_source = in.attach_source();
    out.anti_addiction_status_json = in.anti_addiction_status_json();
    out.anti_addiction_event_json = in.anti_addiction_event_json();
    out.desktop_protocol_version = in.desktop_protocol_version();

    // Without a profile the fields keep the defaults from the reset above.
    if (in.has_user_profile()) {
        const auto& profile = in.user_profile();
        out.user_profile.nickname = profile.nickname();
        out.user_profile.display_tag = profile.display_tag();
        out.user_profile.avatar_available = profile.avatar_available();
        out.user_profile.avatar_version = profile.avatar_version();
    }

    // One entry per declared capability flag, read through reflection so that a
    // flag added to the schema shows up without touching this code.
    const pb::DesktopSessionCapabilitySet& caps =
        in.has_capabilities() ? in.capabilities() : pb::DesktopSessionCapabilitySet::default_instance();
    // With no capability set in the message, the default instance is read, so every bool flag is
    // present and false rather than missing.
    const auto* descriptor = caps.GetDescriptor();
    const auto* reflection = caps.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_BOOL || field->is_repeated()) {
            continue;
        }
        // Keyed by field number, not name: a set whose bool fields are numbered 1 and 2, with only
        // 2 set, yields {1: false, 2: true}; repeated and non-bool fields are skipped.
        out.capabilities[field->number()] = reflection->GetBool(caps, field);
    }
}

}  // namespace

// Only app_id and executable_path are checked; empty version or engine strings are encoded as they
// are.
bool encode_attach_request(const DesktopSessionOptions& options, std::vector<uint8_t>& payload, SdkError& error) {
    if (options.app_id == 0) {
        error = make_sdk_error(error_codes::kAppIdRequired, "ZEQ appId is required", error_categories::kValidation);
        return false;
    }
    if (options.executable_path.empty()) {
        error = make_sdk_error(error_codes::kExecutablePathRequired,
                               "Executable path is required for desktop session attach", error_categories::kValidation);
        return false;
    }
    pb::DesktopSessionClientMessage message;
    auto* attach = message.mutable_attach();
    // The protocol version always comes from the header constant, never from the options.
    attach->set_protocol_version(kDesktopProtocolVersion);
    attach->set_sdk_version(options.sdk_version);
    attach->set_engine(options.engine);
    attach->set_engine_version(options.engine_version);
    attach->set_app_id(options.app_id);
    attach->set_executable_path(options.executable_path);
    attach->set_process_id(options.process_id);
    if (!serialize(message, payload)) {
        set_codec_error(error, "Failed to serialize desktop attach request");
        return false;
    }
    return true;
}

// Only the request id is checked. required_capability is not put on the wire; it is checked before
// the request is queued.
bool encode_command_request(const DesktopCommandRequest& request, std::vector<uint8_t>& payload, SdkError& error) {
    if (request.request_id.empty()) {
        set_codec_error(error, "Desktop command request id is required");
        return false;
    }
    pb::DesktopSessionClientMessage message;
    auto* command = message.mutable_command();
    command->set_request_id(request.request_id);
    // Passed through unchecked: the desktop alone gives meaning to types we do not know.
    command->set_command(static_cast<pb::DesktopSessionCommandType>(request.command_type));
    command->set_string_value(request.string_value);
    command->set_content_json(request.content_json);
    // Empty bytes are left unset, which reads the same on the receiving side as an empty value.
    if (!request.content_bytes.empty()) {
        command->set_content_bytes(request.content_bytes.data(), request.content_bytes.size());
    }
    if (!serialize(message, payload)) {
        set_codec_error(error, "Failed to serialize desktop command");
        return false;
    }
    return true;
}

bool decode_server_message(const uint8_t* data, size_t size, DesktopServerMessage& message, SdkError& error) {
    // Null, empty and oversized payloads are rejected before parsing; the 16 MiB limit also keeps
    // the cast to int below within range.
    if (data == nullptr || size == 0 || size > kDesktopMaxPayloadBytes) {
        set_codec_error(error, "Desktop session payload length is invalid");
        return false;
    }
    pb::DesktopSessionServerMessage parsed;
    if (!parsed.ParseFromArray(data, static_cast<int>(size))) {
        set_codec_error(error, "Could not parse desktop session protobuf payload");
        return false;
    }
    // Each case sets `kind` and only the fields of its own body; fields belonging to other kinds
    // keep whatever the caller's struct already held.
    switch (parsed.body_case()) {
    case pb::DesktopSessionServerMessage::kAttached:
        message.kind = DesktopServerMessageKind::attached;
        convert_snapshot(parsed.attached(), message.session);
        return true;
    case pb::DesktopSessionServerMessage::kCommandResult: {
        const auto& in = parsed.command_result();
        message.kind = DesktopServerMessageKind::command_result;
        message.result.request_id = in.request_id();
        message.result.success = in.success();
        message.result.code = in.code();
        message.result.message = in.message();
        message.result.content_json = in.content_json();
        // The protobuf bytes field is a string, so it is copied element by element into the
        // vector.
        message.result.content_bytes.assign(in.content_bytes().begin(), in.content_bytes().end());
        return true;
    }
    case pb::DesktopSessionServerMessage::kDetached:
        message.kind = DesktopServerMessageKind::detached;
        message.detach_reason = parsed.detached().reason();
        return true;
    case pb::DesktopSessionServerMessage::kError: {
        const auto& in = parsed.error();
        message.kind = DesktopServerMessageKind::error;
        message.error.code = in.code();
        message.error.message = in.message();
        message.error.category = in.category();
        message.error.channel_state = in.channel_state();
        message.error.attach_state = in.attach_state();
        // Computed from the error just filled in, so it must come after the code, category and
        // state fields are set.
        message.error.retryable = !is_non_retryable(message.error);
        return true;
    }
    case pb::DesktopSessionServerMessage::kAntiAddictionChanged:
        message.kind = DesktopServerMessageKind::anti_addiction_changed;
        message.anti_addiction_status_json = parsed.anti_addiction_changed().anti_addiction_status_json();
        message.anti_addiction_event_json = parsed.anti_addiction_changed().anti_addiction_event_json();
        return true;
    // A message with no body, or with a body case not handled above, leaves the switch and fails
    // with an unsupported-message error.
    case pb::DesktopSessionServerMessage::BODY_NOT_SET:
        break;
    }
    set_codec_error(error, "Unsupported desktop session server message");
    return false;
}

}  // namespace zeq::desktop
