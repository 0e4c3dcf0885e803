#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "hostbridge_test_support.h"

namespace zeq::hostbridge::testing {
namespace {

std::string g_folder;

void remove_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

}  // namespace

std::string unique_pipe_name(const std::string& tag) {
    // A private folder: the pipe servers refuse folders others can write to.
    // It goes when the test binary ends, with whatever sockets are left in it.
    static const std::string folder = [] {
        char pattern[] = "/tmp/zeq-hostbridge-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            return std::string("/tmp");
        }
        g_folder = made;
        std::atexit(remove_folder);
        return g_folder;
    }();
    static int counter = 0;
    return folder + "/" + tag + "-" + std::to_string(++counter);
}

std::string unique_nested_pipe_name(const std::string& tag) {
    // A socket one folder down; the folder is private like the one above it.
    const std::string folder = unique_pipe_name(tag);
    ::mkdir(folder.c_str(), 0700);
    return folder + "/room7";
}

}  // namespace zeq::hostbridge::testing
