// The binding layer and the library's entry points against a recording
// stand-in for the engine's interface tables: registration order, the method
// call glue (argument count, conversions) and the desktop client's methods
// reached the way the engine reaches them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gdnative/class_registry.h"
#include "gdnative/engine_api.h"
#include "gdnative/engine_variant.h"
#include "godot3_adapter/engine/zeq_desktop_client.h"
#include "godot3_adapter/engine/zeq_multiplayer_transport.h"

extern "C" {
// The library's exported C entry points. The fixture calls them directly, the same way the engine
// does when it loads the library.
void godot_gdnative_init(godot_gdnative_init_options* options);
void godot_gdnative_terminate(godot_gdnative_terminate_options* options);
void godot_nativescript_init(void* handle);
}

namespace zeq {
namespace {

// --- the stand-in engine ------------------------------------------------------

// Strings are heap std::strings behind the engine's opaque handle; variants
// hold a type and one payload. Packed: the engine's variant is a byte array
// that its structs place at any 4-byte offset.
struct __attribute__((packed)) FakeVariant {
    // Holds a godot_variant_type value that selects which union member is live.
    int32_t type;
    union {
        bool b;
        int64_t i;
        double r;
        // Only valid when type is STRING; this variant owns the string and v_destroy deletes it.
        std::string* s;
    };
};
// Every fake() cast reads and writes inside the engine's variant storage, so the fake must not be
// larger than it.
static_assert(sizeof(FakeVariant) <= sizeof(godot_variant), "fits the engine's variant");

// The engine's string is a byte array that need not be aligned for a pointer:
// the fake keeps a std::string* in it and moves it in and out with memcpy.
std::string* string_ptr(const godot_string* s) {
    // memcpy instead of a cast because the handle's bytes may be misaligned for a pointer.
    std::string* p = nullptr;
    std::memcpy(&p, s, sizeof p);
    return p;
}
void set_string(godot_string* s, std::string* p) { std::memcpy(s, &p, sizeof p); }
const std::string& string_of(const godot_string* s) { return *string_ptr(s); }
FakeVariant& fake(godot_variant* v) { return *reinterpret_cast<FakeVariant*>(v); }
const FakeVariant& fake(const godot_variant* v) { return *reinterpret_cast<const FakeVariant*>(v); }

// What the engine keeps for each registered method: its name, its RPC mode, and the function with
// its data block.
struct RegisteredMethod {
    std::string name;
    godot_method_rpc_mode rpc;
    godot_instance_method method;
};

struct Engine {
    // Entries look like "class X : Base", "type_tag X", "method X.m" and "signal
    // X.s(arg:type,...)", in the order the library registered them.
    std::vector<std::string> calls;  // registration calls in order
    // The name of each variant conversion the library asks for, in order; tests check both which
    // conversions run and their order.
    std::vector<std::string> conversions;
    // Each godot_print_error call, stored as "function: description".
    std::vector<std::string> errors;
    // Keyed by bare method name, so a method of the same name in a later class replaces the
    // earlier entry.
    std::map<std::string, RegisteredMethod> methods;
    // Per registered class.
    std::map<std::string, godot_instance_create_func> creates;
    std::map<std::string, godot_instance_destroy_func> destroys;
    std::map<std::string, const void*> type_tags;
    // godot_alloc calls minus godot_free calls. TearDown expects zero once every method's data is
    // released.
    int live_blocks = 0;
};
// A global because the engine's callbacks carry no user pointer. SetUp points it at the fixture's
// Engine and TearDown clears it.
Engine* g = nullptr;

// Every godot_string owns one heap std::string. New and copy allocate one, and destroy deletes it.
void s_new(godot_string* d) { set_string(d, new std::string()); }
void s_new_copy(godot_string* d, const godot_string* s) { set_string(d, new std::string(string_of(s))); }
void s_destroy(godot_string* s) { delete string_ptr(s); }
godot_int s_length(const godot_string* s) { return static_cast<godot_int>(string_of(s).size()); }
// Copies exactly n bytes, so the input need not be NUL-terminated.
godot_string s_from_utf8(const char* p, godot_int n) {
    godot_string out;
    set_string(&out, new std::string(p, static_cast<size_t>(n)));
    return out;
}
// The char string gets its own heap copy, which cs_destroy later releases.
godot_char_string s_utf8(const godot_string* s) {
    godot_char_string out;
    std::string* copy = new std::string(string_of(s));
    std::memcpy(&out, &copy, sizeof copy);
    return out;
}
std::string* char_string_ptr(const godot_char_string* c) {
    std::string* text = nullptr;
    std::memcpy(&text, c, sizeof text);
    return text;
}
const char* cs_data(const godot_char_string* c) { return char_string_ptr(c)->c_str(); }
godot_int cs_length(const godot_char_string* c) { return static_cast<godot_int>(char_string_ptr(c)->size()); }
void cs_destroy(godot_char_string* c) { delete char_string_ptr(c); }

// Overwrites the variant without freeing anything. Callers release any owned string first, as
// v_destroy does.
void v_nil(godot_variant* d) { fake(d) = FakeVariant{GODOT_VARIANT_TYPE_NIL, {}}; }
void v_bool(godot_variant* d, godot_bool b) {
    fake(d).type = GODOT_VARIANT_TYPE_BOOL;
    fake(d).b = b;
}
void v_int(godot_variant* d, int64_t i) {
    fake(d).type = GODOT_VARIANT_TYPE_INT;
    fake(d).i = i;
}
void v_real(godot_variant* d, double r) {
    fake(d).type = GODOT_VARIANT_TYPE_REAL;
    fake(d).r = r;
}
void v_string(godot_variant* d, const godot_string* s) {
    fake(d).type = GODOT_VARIANT_TYPE_STRING;
    fake(d).s = new std::string(string_of(s));
}
// Strings are copied deeply so each variant owns its own std::string. Without this, destroying
// both variants would delete the same string twice.
void v_copy(godot_variant* d, const godot_variant* s) {
    fake(d) = fake(s);
    if (fake(s).type == GODOT_VARIANT_TYPE_STRING) {
        fake(d).s = new std::string(*fake(s).s);
    }
}
void v_destroy(godot_variant* v) {
    if (fake(v).type == GODOT_VARIANT_TYPE_STRING) {
        delete fake(v).s;
    }
    v_nil(v);
}
godot_variant_type v_type(const godot_variant* v) { return static_cast<godot_variant_type>(fake(v).type); }
// A strict cast, unlike the truthiness test below: only a real bool is true.
godot_bool v_as_bool(const godot_variant* v) {
    g->conversions.push_back("as_bool");
    return fake(v).type == GODOT_VARIANT_TYPE_BOOL && fake(v).b;
}
// Truthiness rather than a cast: for example int 5 and "x" are true, while 0, 0.0, "" and nil are
// false.
godot_bool v_booleanize(const godot_variant* v) {
    g->conversions.push_back("booleanize");
    switch (fake(v).type) {
    case GODOT_VARIANT_TYPE_BOOL:
        return fake(v).b;
    case GODOT_VARIANT_TYPE_INT:
        return fake(v).i != 0;
    case GODOT_VARIANT_TYPE_REAL:
        return fake(v).r != 0.0;
    case GODOT_VARIANT_TYPE_STRING:
        return !fake(v).s->empty();
    default:
        return false;
    }
}
// A real is truncated toward zero (2.9 gives 2). A string goes through strtoll in base 10, so text
// that is not a number gives 0; nil also gives 0.
int64_t v_as_int(const godot_variant* v) {
    g->conversions.push_back("as_int");
    switch (fake(v).type) {
    case GODOT_VARIANT_TYPE_BOOL:
        return fake(v).b ? 1 : 0;
    case GODOT_VARIANT_TYPE_INT:
        return fake(v).i;
    case GODOT_VARIANT_TYPE_REAL:
        return static_cast<int64_t>(fake(v).r);
    case GODOT_VARIANT_TYPE_STRING:
        return std::strtoll(fake(v).s->c_str(), nullptr, 10);
    default:
        return 0;
    }
}
// Only ints and reals convert; a bool, string or nil gives 0.0.
double v_as_real(const godot_variant* v) {
    g->conversions.push_back("as_real");
    switch (fake(v).type) {
    case GODOT_VARIANT_TYPE_INT:
        return static_cast<double>(fake(v).i);
    case GODOT_VARIANT_TYPE_REAL:
        return fake(v).r;
    default:
        return 0.0;
    }
}
// Strings are copied and ints are printed in decimal; every other type gives an empty string.
godot_string v_as_string(const godot_variant* v) {
    g->conversions.push_back("as_string");
    godot_string out;
    switch (fake(v).type) {
    case GODOT_VARIANT_TYPE_STRING:
        set_string(&out, new std::string(*fake(v).s));
        break;
    case GODOT_VARIANT_TYPE_INT:
        set_string(&out, new std::string(std::to_string(fake(v).i)));
        break;
    default:
        set_string(&out, new std::string());
        break;
    }
    return out;
}

// Counts every block handed out so leaks of method data show up in TearDown.
void* e_alloc(int bytes) {
    ++g->live_blocks;
    return std::malloc(static_cast<size_t>(bytes));
}
void e_free(void* p) {
    --g->live_blocks;
    std::free(p);
}
// The file and line arguments are ignored; only the function and description are kept.
void e_print_error(const char* description, const char* function, const char*, int) {
    g->errors.push_back(std::string(function) + ": " + description);
}
// No singleton and no method bind is ever found, so library code that needs the OS singleton gets
// null.
godot_object* e_no_singleton(char*) { return nullptr; }
godot_method_bind* e_no_method(const char*, const char*) { return nullptr; }

// Prints the raw numeric type code, so the expected signal lines compare numbers.
std::string type_name(godot_int type) { return std::to_string(type); }

// Keeps the create and destroy functions so tests can make and release instances of the class.
void ns_register_class(void*, const char* name, const char* base, godot_instance_create_func create,
                       godot_instance_destroy_func destroy) {
    g->calls.push_back(std::string("class ") + name + " : " + base);
    g->creates[name] = create;
    g->destroys[name] = destroy;
}
void ns_register_method(void*, const char* class_name, const char* name, godot_method_attributes attributes,
                        godot_instance_method method) {
    g->calls.push_back(std::string("method ") + class_name + "." + name);
    // Only the RPC mode is kept from the attributes; a later registration under the same name
    // overwrites the entry.
    g->methods[name] = RegisteredMethod{name, attributes.rpc_type, method};
}
void ns_register_signal(void*, const char* class_name, const godot_signal* signal) {
    std::string line = std::string("signal ") + class_name + "." + string_of(&signal->name) + "(";
    for (int i = 0; i < signal->num_args; ++i) {
        line += (i ? "," : "") + string_of(static_cast<const godot_string*>(&signal->args[i].name)) + ":" +
                type_name(signal->args[i].type);
    }
    // Adds " with defaults" when the signal declares any default arguments, so the expected lines
    // show that none are declared.
    g->calls.push_back(line + ")" + (signal->num_default_args == 0 ? "" : " with defaults"));
}
void ns_set_type_tag(void*, const char* name, const void* tag) {
    g->calls.push_back(std::string("type_tag ") + name);
    g->type_tags[name] = tag;
}

// --- fixture ------------------------------------------------------------------

class EngineBindingTest : public ::testing::Test {
protected:
    // Fills the core table with the fakes; entries not set here stay null from value
    // initialisation. The core table lists one extension, NativeScript 1.0, whose next pointer
    // leads to the 1.1 table that holds set_type_tag.
    void SetUp() override {
        g = &engine_;
        core_.type = GDNATIVE_CORE;
        core_.version = {1, 0};
        core_.godot_string_new = s_new;
        core_.godot_string_new_copy = s_new_copy;
        core_.godot_string_destroy = s_destroy;
        core_.godot_string_length = s_length;
        core_.godot_string_chars_to_utf8_with_len = s_from_utf8;
        core_.godot_string_utf8 = s_utf8;
        core_.godot_char_string_get_data = cs_data;
        core_.godot_char_string_length = cs_length;
        core_.godot_char_string_destroy = cs_destroy;
        core_.godot_variant_new_nil = v_nil;
        core_.godot_variant_new_bool = v_bool;
        core_.godot_variant_new_int = v_int;
        core_.godot_variant_new_real = v_real;
        core_.godot_variant_new_string = v_string;
        core_.godot_variant_new_copy = v_copy;
        core_.godot_variant_destroy = v_destroy;
        core_.godot_variant_get_type = v_type;
        core_.godot_variant_as_bool = v_as_bool;
        core_.godot_variant_booleanize = v_booleanize;
        core_.godot_variant_as_int = v_as_int;
        core_.godot_variant_as_real = v_as_real;
        core_.godot_variant_as_string = v_as_string;
        core_.godot_alloc = e_alloc;
        core_.godot_free = e_free;
        core_.godot_print_error = e_print_error;
        core_.godot_global_get_singleton = e_no_singleton;
        core_.godot_method_bind_get_method = e_no_method;

        ns_.type = GDNATIVE_EXT_NATIVESCRIPT;
        ns_.version = {1, 0};
        // WithoutNativeScript11NothingIsRegistered sets this to null, which leaves the library no
        // 1.1 table to find.
        ns_.next = reinterpret_cast<const godot_gdnative_api_struct*>(&ns11_);
        ns_.godot_nativescript_register_class = ns_register_class;
        ns_.godot_nativescript_register_method = ns_register_method;
        ns_.godot_nativescript_register_signal = ns_register_signal;
        ns11_.type = GDNATIVE_EXT_NATIVESCRIPT;
        ns11_.version = {1, 1};
        ns11_.godot_nativescript_set_type_tag = ns_set_type_tag;

        extensions_[0] = reinterpret_cast<const godot_gdnative_api_struct*>(&ns_);
        core_.num_extensions = 1;
        core_.extensions = extensions_;
        // The options hand the core table to the library; its init function reads the extensions
        // from it.
        options_.api_struct = &core_;
    }

    void TearDown() override {
        // The engine releases each method's data block when it drops the method.
        for (auto& [name, m] : engine_.methods) {
            m.method.free_func(m.method.method_data);
        }
        // Runs after every method's free_func, so any block allocated through the engine and never
        // freed fails the test.
        EXPECT_EQ(engine_.live_blocks, 0);
        g = nullptr;
    }

    // Loads in the engine's order: first the core init, then NativeScript registration with the
    // handle.
    void load_library() {
        godot_gdnative_init(&options_);
        godot_nativescript_init(&handle_);
    }

    // Calls a registered method as the engine does; the result is a copy.
    gdnative::Variant call(void* instance, const std::string& name, std::vector<gdnative::Variant> args) {
        // at() throws when the name was never registered, which fails the test instead of calling
        // garbage.
        const RegisteredMethod& m = engine_.methods.at(name);
        std::vector<godot_variant*> raw;
        for (gdnative::Variant& arg : args) {
            // The pointers point into args, which stays alive until the method returns.
            raw.push_back(const_cast<godot_variant*>(arg.raw()));
        }
        // adopt takes ownership of the variant the method returns, so the caller's Variant
        // releases it.
        return gdnative::Variant::adopt(
            m.method.method(nullptr, m.method.method_data, instance, static_cast<int>(raw.size()), raw.data()));
    }

    Engine engine_;
    godot_gdnative_core_api_struct core_{};
    godot_gdnative_ext_nativescript_api_struct ns_{};
    godot_gdnative_ext_nativescript_1_1_api_struct ns11_{};
    const godot_gdnative_api_struct* extensions_[1] = {};
    godot_gdnative_init_options options_{};
    // Its address serves both as the opaque NativeScript handle and as the owner object passed to
    // create functions.
    int handle_ = 0;
};

using gdnative::Variant;

TEST_F(EngineBindingTest, RegistersBothClassesInOrder) {
    load_library();
    // The numbers after each argument are the engine's type codes as type_name prints them.
    const std::vector<std::string> expected = {
        "class ZEQDesktopClient : Node",
        "type_tag ZEQDesktopClient",
        "method ZEQDesktopClient._exit_tree",
        "method ZEQDesktopClient.configure",
        "method ZEQDesktopClient.attach",
        "method ZEQDesktopClient.disconnect_desktop",
        "method ZEQDesktopClient.send_command",
        "method ZEQDesktopClient.ping_desktop_session",
        "method ZEQDesktopClient.get_desktop_capabilities",
        "method ZEQDesktopClient.unlock_achievement",
        "method ZEQDesktopClient.report_achievement_progress",
        "method ZEQDesktopClient.clear_achievements",
        "method ZEQDesktopClient.get_is_attached",
        "method ZEQDesktopClient.get_connection_state",
        "method ZEQDesktopClient.get_current_session",
        "method ZEQDesktopClient.get_capabilities",
        "method ZEQDesktopClient.supports_capability",
        "method ZEQDesktopClient.get_sdk_version",
        "method ZEQDesktopClient.poll_events",
        "method ZEQDesktopClient.configure_outbox",
        "signal ZEQDesktopClient.connection_state_changed(state:2,reason:4)",
        "signal ZEQDesktopClient.desktop_attached(session:18)",
        "signal ZEQDesktopClient.command_completed(request_id:4,result:18)",
        "signal ZEQDesktopClient.desktop_notification_received(result:18)",
        "signal ZEQDesktopClient.anti_addiction_changed(status:18,event:18)",
        "signal ZEQDesktopClient.desktop_detached(reason:4)",
        "signal ZEQDesktopClient.sdk_error(error:18)",
        "class ZEQMultiplayerTransport : Reference",
        "type_tag ZEQMultiplayerTransport",
        "method ZEQMultiplayerTransport.connect_from_bootstrap",
        "method ZEQMultiplayerTransport.connect_from_test_context",
        "method ZEQMultiplayerTransport.send_packet",
        "method ZEQMultiplayerTransport.poll",
        "method ZEQMultiplayerTransport.close",
        "method ZEQMultiplayerTransport.get_connection_status",
        "method ZEQMultiplayerTransport.get_unique_id",
        "method ZEQMultiplayerTransport.get_last_error",
        "method ZEQMultiplayerTransport.set_network_simulation",
        "method ZEQMultiplayerTransport.get_network_simulation",
        "method ZEQMultiplayerTransport.get_stats",
        "signal ZEQMultiplayerTransport.connected(unique_id:2,peer_ids:21)",
        "signal ZEQMultiplayerTransport.packet_received(packet:20,sender_peer:2,transfer_mode:2)",
        "signal ZEQMultiplayerTransport.peer_connected(peer_id:2)",
        "signal ZEQMultiplayerTransport.peer_disconnected(peer_id:2)",
        "signal ZEQMultiplayerTransport.connection_failed(message:4)",
        "signal ZEQMultiplayerTransport.server_disconnected(message:4)",
    };
    EXPECT_EQ(engine_.calls, expected);
    // Each class's tag must be the one the binding layer assigns to its C++ type, and the two tags
    // must differ.
    EXPECT_EQ(engine_.type_tags.at("ZEQDesktopClient"), gdnative::type_tag_of<godot3_adapter::ZEQDesktopClient>());
    EXPECT_EQ(engine_.type_tags.at("ZEQMultiplayerTransport"),
              gdnative::type_tag_of<godot3_adapter::ZEQMultiplayerTransport>());
    EXPECT_NE(engine_.type_tags.at("ZEQDesktopClient"), engine_.type_tags.at("ZEQMultiplayerTransport"));
    for (const auto& [name, m] : engine_.methods) {
        EXPECT_EQ(m.rpc, GODOT_METHOD_RPC_MODE_DISABLED) << name;
    }
    // _exit_tree and disconnect_desktop run one and the same member function.
    using Record = gdnative::MethodRecord<void (godot3_adapter::ZEQDesktopClient::*)()>;
    const auto* exit_tree = static_cast<const Record*>(engine_.methods.at("_exit_tree").method.method_data);
    const auto* disconnect = static_cast<const Record*>(engine_.methods.at("disconnect_desktop").method.method_data);
    EXPECT_TRUE(exit_tree->function == disconnect->function);
    EXPECT_TRUE(engine_.errors.empty());

    godot_gdnative_terminate_options terminate{};
    // Terminating twice in a row must report no error.
    godot_gdnative_terminate(&terminate);
    godot_gdnative_terminate(&terminate);
    EXPECT_TRUE(engine_.errors.empty());
}

TEST_F(EngineBindingTest, WithoutNativeScript11NothingIsRegistered) {
    // Without the 1.1 table, the library must register nothing and print one error naming
    // NativeScript 1.1.
    ns_.next = nullptr;
    load_library();
    EXPECT_TRUE(engine_.calls.empty());
    ASSERT_EQ(engine_.errors.size(), 1u);
    EXPECT_NE(engine_.errors[0].find("NativeScript 1.1"), std::string::npos);
}

TEST_F(EngineBindingTest, DesktopClientMethodsThroughTheEngineEntry) {
    load_library();
    // The fake owner object is the handle's address; create returns the new instance or null.
    void* node = engine_.creates.at("ZEQDesktopClient").create_func(reinterpret_cast<godot_object*>(&handle_), nullptr);
    ASSERT_NE(node, nullptr);

    EXPECT_EQ(call(node, "get_sdk_version", {}).to_string().utf8(), "0.1.4");
    // The result is checked to be a real bool, not just something falsy.
    EXPECT_EQ(call(node, "get_is_attached", {}).type(), GODOT_VARIANT_TYPE_BOOL);
    EXPECT_FALSE(call(node, "get_is_attached", {}).truthy());
    EXPECT_EQ(call(node, "get_connection_state", {}).to_int(), 0);
    // Capability 0 is reported as supported and 1 is not.
    EXPECT_TRUE(call(node, "supports_capability", {Variant::from_int(0)}).truthy());
    EXPECT_FALSE(call(node, "supports_capability", {Variant::from_int(1)}).truthy());
    EXPECT_EQ(call(node, "ping_desktop_session", {}).to_string().utf8(), "");
    // Without the engine's OS singleton there is no app id, so attach is refused.
    call(node, "configure",
         {Variant::from_int(0), Variant::from_utf8("dev"), Variant::from_bool(true), Variant::from_bool(true),
          Variant::from_utf8(""), Variant::from_utf8("")});
    EXPECT_FALSE(call(node, "attach", {}).truthy());
    EXPECT_TRUE(engine_.errors.empty());

    // _exit_tree runs before destroy, as when a node leaves the tree.
    call(node, "_exit_tree", {});
    engine_.destroys.at("ZEQDesktopClient").destroy_func(nullptr, nullptr, node);
}

// The argument count is checked before any conversion; a call with the wrong count returns nil and
// prints one error.
TEST_F(EngineBindingTest, CallsWithAnotherArgumentCountAreRefused) {
    load_library();
    void* node = engine_.creates.at("ZEQDesktopClient").create_func(reinterpret_cast<godot_object*>(&handle_), nullptr);
    ASSERT_NE(node, nullptr);

    // Clears conversions recorded earlier, so the check below sees only these three calls.
    engine_.conversions.clear();
    const Variant short_call = call(node, "configure", {Variant::from_int(5), Variant::from_utf8("dev")});
    EXPECT_TRUE(short_call.is_nil());
    const Variant long_call = call(node, "get_sdk_version", {Variant::from_int(1)});
    EXPECT_TRUE(long_call.is_nil());  // would have been "0.1.4"
    const Variant no_args = call(node, "unlock_achievement", {});
    EXPECT_TRUE(no_args.is_nil());
    // None of the three calls may touch an argument.
    EXPECT_TRUE(engine_.conversions.empty()) << "an argument was read";
    ASSERT_EQ(engine_.errors.size(), 3u);
    EXPECT_NE(engine_.errors[0].find("ZEQDesktopClient.configure takes 6 argument(s) but was called with 2"),
              std::string::npos)
        << engine_.errors[0];
    EXPECT_NE(engine_.errors[1].find("get_sdk_version"), std::string::npos) << engine_.errors[1];
    EXPECT_NE(engine_.errors[2].find("unlock_achievement"), std::string::npos) << engine_.errors[2];

    engine_.destroys.at("ZEQDesktopClient").destroy_func(nullptr, nullptr, node);
}

// A class of the binding layer's own tests: shows the conversions of each parameter type.
struct Probe : gdnative::ScriptInstance {
    // Static so the test can read what take saw without reaching the instance through the engine.
    static inline std::vector<std::string> seen;
    bool initialised = false;
    // The test checks this flag right after create, which shows that create runs _init.
    void _init() { initialised = true; }
    static void destroy(Probe* p) { delete p; }
    int64_t take(int64_t n, bool flag, double real, const gdnative::String& text) {
        seen.push_back(std::to_string(n) + "|" + (flag ? "true" : "false") + "|" + std::to_string(real) + "|" +
                       text.utf8());
        // For example n = 2 returns 4, which comes back to the engine as an int variant.
        return n * 2;
    }
};

TEST_F(EngineBindingTest, ParametersUseTheEnginesConversionsInDeclarationOrder) {
    // Sets up the binding layer directly rather than through load_library, so only Probe is
    // registered.
    gdnative::initialize_engine_api(&options_);
    gdnative::set_nativescript_handle(&handle_);
    {
        // The registration object lives only inside this block; afterwards the class is reached
        // through engine_.creates.
        gdnative::ClassRegistration<Probe> probe("Probe", "Reference");
        probe.method("take", &Probe::take);
    }
    // Probe is created with no owner object.
    void* instance = engine_.creates.at("Probe").create_func(nullptr, nullptr);
    ASSERT_TRUE(static_cast<Probe*>(instance)->initialised);

    Probe::seen.clear();
    engine_.conversions.clear();
    // Any value the engine counts as true switches a flag on, not only a bool.
    const Variant result =
        call(instance, "take",
             {Variant::from_real(2.9), Variant::from_int(5), Variant::from_int(3), Variant::from_utf8("h\xC3\xA9")});
    // One conversion per parameter in declaration order; the bool parameter uses booleanize rather
    // than as_bool.
    EXPECT_EQ(engine_.conversions, (std::vector<std::string>{"as_int", "booleanize", "as_real", "as_string"}));
    ASSERT_EQ(Probe::seen.size(), 1u);
    // 2.9 is truncated to 2, int 5 is truthy, and int 3 becomes 3.000000; the string comes back
    // byte for byte.
    EXPECT_EQ(Probe::seen[0], "2|true|3.000000|h\xC3\xA9");
    EXPECT_EQ(result.type(), GODOT_VARIANT_TYPE_INT);
    EXPECT_EQ(result.to_int(), 4);

    // Nil arguments: 1 stays 1, int 0 is false, and nil gives 0.0 and an empty string.
    call(instance, "take", {Variant::from_int(1), Variant::from_int(0), Variant(), Variant()});
    EXPECT_EQ(Probe::seen.back(), "1|false|0.000000|");
    engine_.destroys.at("Probe").destroy_func(nullptr, nullptr, instance);
}

}  // namespace
}  // namespace zeq
