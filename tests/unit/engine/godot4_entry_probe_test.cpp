// Loads the Godot 4 library as the engine does (dlopen / LoadLibrary; under
// wine on the Windows tier, where no Windows engine exists) and calls its
// entry point with a stand-in for the engine's get_proc_address: the entry
// point asks for every interface function the binding uses, refuses to start
// when one is missing, and touches no engine function before the scene level.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <gdextension_interface.h>

#include <set>
#include <string>
#include <vector>

#include "gdextension/engine_interface_functions.h"

namespace {

// Every name the binding loads, from the same list the binding is built from.
const std::vector<std::string>& interface_names() {
#define ZEQ_NAME(name, type) #name,
    static const std::vector<std::string> names = {ZEQ_GDEXTENSION_FUNCTIONS(ZEQ_NAME)};
#undef ZEQ_NAME
    return names;
}

std::set<std::string> g_asked;
std::string g_withheld;  // the one name the stand-in does not offer
int g_engine_calls = 0;

void engine_function() { ++g_engine_calls; }

GDExtensionInterfaceFunctionPtr get_proc_address(const char* name) {
    g_asked.insert(name);
    return name == g_withheld ? nullptr : &engine_function;
}

// Loaded once and never unloaded, as the engine keeps a library that is not
// reloadable: the protobuf runtime keeps the library's message types for the
// life of the process.
class Godot4Library : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#if defined(_WIN32)
        // Test programs live in <build>/tests, the library in <build>/lib.
        std::vector<wchar_t> buffer(MAX_PATH);
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        std::wstring path(buffer.data(), n);
        path.erase(path.find_last_of(L"\\/") + 1);
        module_ = LoadLibraryW((path + L"..\\lib\\zeq_godot4.dll").c_str());
        if (module_ == nullptr) {
            ADD_FAILURE() << "LoadLibraryW failed with error " << GetLastError();
            return;
        }
        entry_ = reinterpret_cast<GDExtensionInitializationFunction>(
            reinterpret_cast<void*>(GetProcAddress(module_, "zeq_extension_init")));
#else
        module_ = dlopen(ZEQ_GODOT4_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        entry_ = reinterpret_cast<GDExtensionInitializationFunction>(dlsym(module_, "zeq_extension_init"));
#endif
    }

    void SetUp() override {
        ASSERT_NE(module_, nullptr);
        ASSERT_NE(entry_, nullptr) << "no zeq_extension_init export";
        g_asked.clear();
        g_withheld.clear();
        g_engine_calls = 0;
    }

#if defined(_WIN32)
    static inline HMODULE module_ = nullptr;
#else
    static inline void* module_ = nullptr;
#endif
    static inline GDExtensionInitializationFunction entry_ = nullptr;
};

TEST_F(Godot4Library, StartsAtTheSceneLevelWithEveryFunctionItNeeds) {
    GDExtensionInitialization init{};
    int library_handle = 0;
    ASSERT_EQ(entry_(&get_proc_address, &library_handle, &init), 1);
    EXPECT_EQ(init.minimum_initialization_level, GDEXTENSION_INITIALIZATION_SCENE);
    ASSERT_NE(init.initialize, nullptr);
    ASSERT_NE(init.deinitialize, nullptr);
    for (const std::string& name : interface_names()) {
        EXPECT_EQ(g_asked.count(name), 1u) << name << " was not asked for";
    }
    EXPECT_EQ(g_asked.size(), interface_names().size()) << "asked for functions outside the list";
    // Entry and the levels below the scene make no engine call: nothing of the
    // engine exists for the library before its classes are registered.
    init.initialize(init.userdata, GDEXTENSION_INITIALIZATION_CORE);
    init.initialize(init.userdata, GDEXTENSION_INITIALIZATION_SERVERS);
    init.deinitialize(init.userdata, GDEXTENSION_INITIALIZATION_SERVERS);
    init.deinitialize(init.userdata, GDEXTENSION_INITIALIZATION_CORE);
    // A scene level that was never initialized has nothing to tear down.
    init.deinitialize(init.userdata, GDEXTENSION_INITIALIZATION_SCENE);
    EXPECT_EQ(g_engine_calls, 0);
}

TEST_F(Godot4Library, RefusesAnEngineThatLacksAFunction) {
    for (const char* missing : {"print_error", "classdb_register_extension_class4", "variant_construct"}) {
        g_withheld = missing;
        GDExtensionInitialization init{};
        int library_handle = 0;
        EXPECT_EQ(entry_(&get_proc_address, &library_handle, &init), 0) << "started without " << missing;
        EXPECT_EQ(init.initialize, nullptr) << missing;
    }
    EXPECT_EQ(g_engine_calls, 0);
}

}  // namespace
