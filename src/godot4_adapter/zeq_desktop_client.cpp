/*
 * Exposes a desktop session client to scripts as a Node subclass. _init builds a DesktopClientCore
 * around a DesktopSessionClient. Each script method converts engine Strings, byte arrays and
 * Dictionaries, forwards to the core, and returns an empty, false or zero value if the core could
 * not be allocated. Session events wait in the core until poll_events drains them and emits a
 * signal for each one that maps to a signal. An invalid achievement key is the one case signalled
 * immediately, inside the call. Both emitting paths run under deferred_delete_.emitting, so a
 * handler that frees the node does not delete it while the call is still on the stack.
 */
#include "godot4_adapter/zeq_desktop_client.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "adapter/script_dictionaries.h"
#include "desktop/desktop_platform.h"
#include "desktop/sdk_version.h"
#include "gdextension/class_registry.h"
#include "gdextension/engine_calls.h"
#include "godot4_adapter/engine_services.h"

namespace zeq::godot4_adapter {
namespace {

using gdextension::Dictionary;
using gdextension::String;
using gdextension::Variant;

// Only an outbox entry needs the engine's command line and environment (for
// the app id it is recorded for).
std::optional<EngineOsEnvironment> outbox_environment_for(const adapter::DesktopClientCore& core) {
    // With the outbox off this yields std::nullopt, which pointer_to turns into a null environment
    // pointer for the core.
    return core.outbox_enabled() ? engine_environment() : std::nullopt;
}

// The pointer is valid only while the optional lives, so callers keep the optional in a local for
// the length of the core call.
template <class T>
const T* pointer_to(const std::optional<T>& value) {
    return value ? &*value : nullptr;
}

// Any kind other than integer and text is declared as a Dictionary parameter.
GDExtensionVariantType variant_type_of(adapter::ScriptValue::Kind kind) {
    switch (kind) {
    case adapter::ScriptValue::Kind::integer:
        return GDEXTENSION_VARIANT_TYPE_INT;
    case adapter::ScriptValue::Kind::text:
        return GDEXTENSION_VARIANT_TYPE_STRING;
    default:
        return GDEXTENSION_VARIANT_TYPE_DICTIONARY;
    }
}

// An empty optional gives an empty Dictionary, so scripts read {} rather than null when there is
// no session or capability data.
Dictionary to_dictionary(const std::optional<adapter::ScriptValue>& value) {
    return value ? to_variant(*value).to_dictionary() : Dictionary();
}

}  // namespace

void ZEQDesktopClient::register_class() {
    gdextension::ClassRegistration<ZEQDesktopClient> c(kClassName, kBaseClassName);
    // Binding _exit_tree to disconnect_desktop stops the session when the node leaves the tree.
    // The node itself stays alive and can attach again.
    c.virtual_method<&ZEQDesktopClient::disconnect_desktop>("Node", "_exit_tree");
    // The argument names follow the C++ parameter order and are what scripts see for each
    // argument.
    c.method("configure", &ZEQDesktopClient::configure,
             {"app_id", "environment", "launch_desktop_if_needed", "reconnect_automatically", "pipe_endpoint_override",
              "desktop_path_override"});
    c.method("attach", &ZEQDesktopClient::attach);
    c.method("disconnect_desktop", &ZEQDesktopClient::disconnect_desktop);
    c.method("send_command", &ZEQDesktopClient::send_command,
             {"command_type", "required_capability", "content_json", "content_bytes"});
    c.method("ping_desktop_session", &ZEQDesktopClient::ping_desktop_session);
    c.method("get_desktop_capabilities", &ZEQDesktopClient::get_desktop_capabilities);
    c.method("unlock_achievement", &ZEQDesktopClient::unlock_achievement,
             {"achievement_key", "event_id", "occurred_at", "app_id"});
    c.method("report_achievement_progress", &ZEQDesktopClient::report_achievement_progress,
             {"achievement_key", "progress_value", "progress_source_key", "event_id", "occurred_at", "app_id"});
    c.method("clear_achievements", &ZEQDesktopClient::clear_achievements, {"app_id"});
    c.method("get_is_attached", &ZEQDesktopClient::get_is_attached);
    c.method("get_connection_state", &ZEQDesktopClient::get_connection_state);
    c.method("get_current_session", &ZEQDesktopClient::get_current_session);
    c.method("get_capabilities", &ZEQDesktopClient::get_capabilities);
    c.method("supports_capability", &ZEQDesktopClient::supports_capability, {"field_number"});
    c.method("get_sdk_version", &ZEQDesktopClient::get_sdk_version);
    c.method("poll_events", &ZEQDesktopClient::poll_events);
    c.method("configure_outbox", &ZEQDesktopClient::configure_outbox, {"enabled", "path"});
    // Signals come from the adapter's shared declaration list rather than being written here. Each
    // parameter's ScriptValue kind becomes its engine type through variant_type_of.
    for (const adapter::SignalDeclaration& declaration : adapter::desktop_client_signals()) {
        std::vector<gdextension::TypedName> arguments;
        for (const adapter::SignalParameter& parameter : declaration.parameters) {
            arguments.push_back({parameter.name, variant_type_of(parameter.type)});
        }
        c.signal(declaration.name, arguments);
    }
    // Read-only views of two getters, for the inspector and for scripts that
    // read properties.
    c.property({"is_attached", GDEXTENSION_VARIANT_TYPE_BOOL}, "", "get_is_attached");
    c.property({"connection_state", GDEXTENSION_VARIANT_TYPE_INT}, "", "get_connection_state");
}

void ZEQDesktopClient::_init() {
    // The session client owns the platform; nothing connects until attach.
    std::unique_ptr<desktop::DesktopSessionClient> client(
        new (std::nothrow) desktop::DesktopSessionClient(desktop::create_desktop_platform()));
    // With std::nothrow a failed allocation leaves core_ null instead of throwing. Every method
    // below checks core_ first and falls back to an empty, false or zero answer.
    core_.reset(new (std::nothrow) adapter::DesktopClientCore(std::move(client)));
}

void ZEQDesktopClient::destroy(ZEQDesktopClient* self) {
    if (self->core_) {
        // Disconnecting before any deletion decision ensures the worker has stopped even when
        // deletion is postponed below.
        self->core_->disconnect();  // returns once the session worker has ended
    }
    // When a handler frees the node during an emitting call, clearing owner makes emit a no-op for
    // the rest of that call. Actual deletion is left to DeferredDelete.
    if (self->deferred_delete_.postpone_while_emitting()) {
        self->owner = nullptr;
        return;
    }
    delete self;
}

void ZEQDesktopClient::emit(const adapter::SignalEmission& emission) {
    // This is the single gate for all signals: nothing is sent after the node was freed or
    // detached from its engine object.
    if (deferred_delete_.freed() || owner == nullptr) {
        return;
    }
    std::vector<Variant> arguments;
    arguments.reserve(emission.arguments.size());
    // Each ScriptValue is converted to a Variant in order, matching the declared signal
    // parameters.
    for (const adapter::ScriptValue& argument : emission.arguments) {
        arguments.push_back(to_variant(argument));
    }
    gdextension::emit_signal(owner, emission.signal, arguments);
}

void ZEQDesktopClient::disconnect_desktop() {
    if (core_) {
        core_->disconnect();
    }
}

void ZEQDesktopClient::configure(int64_t app_id, const String& environment, bool launch_desktop_if_needed,
                                 bool reconnect_automatically, const String& pipe_endpoint_override,
                                 const String& desktop_path_override) {
    if (core_) {
        // Every String is passed as UTF-8 std::string. The core alone decides how empty overrides
        // are treated.
        core_->configure(app_id, environment.utf8(), launch_desktop_if_needed, reconnect_automatically,
                         pipe_endpoint_override.utf8(), desktop_path_override.utf8());
    }
}

bool ZEQDesktopClient::attach() {
    if (!core_) {
        return false;
    }
    // Unlike the achievement calls, attach always fetches the engine environment, not only when
    // the outbox is on.
    const auto environment = engine_environment();
    return core_->attach(pointer_to(environment));
}

String ZEQDesktopClient::send_command(int64_t command_type, int64_t required_capability, const String& content_json,
                                      const gdextension::PackedByteArray& content_bytes) {
    if (!core_) {
        return String();
    }
    // The core's text reply is wrapped as a String. Without a core, scripts get an empty String.
    return String(
        core_->send_command(command_type, required_capability, content_json.utf8(), content_bytes.to_vector()));
}

String ZEQDesktopClient::ping_desktop_session() { return core_ ? String(core_->ping_desktop_session()) : String(); }

String ZEQDesktopClient::get_desktop_capabilities() {
    return core_ ? String(core_->get_desktop_capabilities()) : String();
}

// Both achievement methods share this: a bad key emits kSdkError with the invalid-key Dictionary
// and returns an empty String, otherwise the core's request id is returned.
String ZEQDesktopClient::achievement_result(const adapter::AchievementOutcome& outcome) {
    if (outcome.invalid_key) {
        // Reported at once, inside the call; nothing is queued for poll_events.
        deferred_delete_.emitting(this, [this] {
            emit(adapter::SignalEmission{adapter::signal_names::kSdkError,
                                         {adapter::invalid_achievement_key_dictionary()}});
        });
        // Nothing after the emission touches members, which matters since a handler may have freed
        // the node.
        return String();
    }
    return String(outcome.request_id);
}

String ZEQDesktopClient::unlock_achievement(const String& achievement_key, const String& event_id, int64_t occurred_at,
                                            int64_t app_id) {
    if (!core_) {
        return String();
    }
    // The printer and the environment are locals passed by pointer, so they live only for this one
    // core call.
    const EngineJsonPrinter printer;
    const auto environment = outbox_environment_for(*core_);
    return achievement_result(core_->unlock_achievement(achievement_key.utf8(), event_id.utf8(), occurred_at, app_id,
                                                        &printer, pointer_to(environment)));
}

String ZEQDesktopClient::report_achievement_progress(const String& achievement_key, double progress_value,
                                                     const String& progress_source_key, const String& event_id,
                                                     int64_t occurred_at, int64_t app_id) {
    if (!core_) {
        return String();
    }
    const EngineJsonPrinter printer;
    const auto environment = outbox_environment_for(*core_);
    return achievement_result(
        core_->report_achievement_progress(achievement_key.utf8(), progress_value, progress_source_key.utf8(),
                                           event_id.utf8(), occurred_at, app_id, &printer, pointer_to(environment)));
}

String ZEQDesktopClient::clear_achievements(int64_t app_id) {
    if (!core_) {
        return String();
    }
    const EngineJsonPrinter printer;
    const auto environment = outbox_environment_for(*core_);
    // Unlike the two calls above, a clear has no invalid-key case and returns the core's text
    // directly.
    return String(core_->clear_achievements(app_id, &printer, pointer_to(environment)));
}

bool ZEQDesktopClient::configure_outbox(bool enabled, const String& path) {
    if (!core_) {
        return false;
    }
    const auto os = gdextension::EngineOS::find();
    // The core gets the engine's user data directory, or an empty string when the OS singleton is
    // not found. Resolving the path is up to the core.
    return core_->configure_outbox(enabled, path.utf8(), os ? os->user_data_dir() : std::string());
}

bool ZEQDesktopClient::get_is_attached() { return core_ && core_->is_attached(); }

int64_t ZEQDesktopClient::get_connection_state() { return core_ ? core_->connection_state() : 0; }

Dictionary ZEQDesktopClient::get_current_session() {
    return core_ ? to_dictionary(core_->current_session()) : Dictionary();
}

Dictionary ZEQDesktopClient::get_capabilities() { return core_ ? to_dictionary(core_->capabilities()) : Dictionary(); }

bool ZEQDesktopClient::supports_capability(int64_t field_number) {
    return core_ && core_->supports_capability(field_number);
}

// Answered from a compile-time constant, so it works even without a core.
String ZEQDesktopClient::get_sdk_version() { return String(desktop::kSdkVersion); }

void ZEQDesktopClient::poll_events() {
    if (!core_) {
        return;
    }
    // One hand-over under the session client's lock; the signals go out after
    // it is released, so a handler may call any method, this one included.
    const std::vector<desktop::DesktopSessionEvent> events = core_->drain_events();
    deferred_delete_.emitting(this, [this, &events] {
        for (const desktop::DesktopSessionEvent& event : events) {
            // If a handler freed the node, the remaining drained events are dropped rather than
            // emitted.
            if (deferred_delete_.freed()) {
                break;
            }
            // Events with no matching signal are skipped silently.
            if (auto emission = adapter::signal_for_event(event)) {
                emit(*emission);
            }
        }
    });
}

}  // namespace zeq::godot4_adapter
