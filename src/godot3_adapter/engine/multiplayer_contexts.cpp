/*
 * Reads the text fields of a script connect Dictionary and passes them to the session's bootstrap
 * or test-context connect. Each field is read by text_of, and the session's result is returned
 * unchanged.
 */
#include "godot3_adapter/engine/multiplayer_contexts.h"

#include <string>

#include "gdnative/engine_variant.h"

namespace zeq::godot3_adapter {
namespace {

using gdnative::Variant;

// Any value other than a text goes through the engine's own text conversion.
std::string text_of(const gdnative::Dictionary& dictionary, const char* key) {
    // The key is looked up as a string Variant built from the UTF-8 name.
    const Variant name = Variant::from_utf8(key);
    // An absent key yields an empty string rather than the text conversion of a nil value.
    if (!dictionary.has(name)) {
        return std::string();
    }
    return dictionary.get(name).to_string().utf8();
}

}  // namespace

network::MultiplayerResult connect_session_from_bootstrap(network::MultiplayerSession& session,
                                                          const gdnative::Dictionary& context) {
    hostbridge::HostedBootstrapContext bootstrap;
    bootstrap.launch_ticket = text_of(context, "launch_ticket");
    bootstrap.bootstrap_endpoint = text_of(context, "bootstrap_endpoint");
    bootstrap.bootstrap_secret = text_of(context, "bootstrap_secret");
    return session.connect_from_bootstrap(bootstrap);
}

network::MultiplayerResult connect_session_from_test_context(network::MultiplayerSession& session,
                                                             const gdnative::Dictionary& context) {
    return session.connect_from_test_context(text_of(context, "sdk_descriptor_json"), text_of(context, "player_id"));
}

}  // namespace zeq::godot3_adapter
