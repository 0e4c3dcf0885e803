/*
 * Pipe names unique per process and per call, from the process id and an atomically incremented
 * counter: "echo" gives zeq-hostbridge-test-<pid>-echo-1.
 */
#include <windows.h>

#include "hostbridge_test_support.h"

namespace zeq::hostbridge::testing {

std::string unique_pipe_name(const std::string& tag) {
    static long counter = 0;
    return "zeq-hostbridge-test-" + std::to_string(GetCurrentProcessId()) + "-" + tag + "-" +
           std::to_string(InterlockedIncrement(&counter));
}

// Adds one more level below the unique name.
std::string unique_nested_pipe_name(const std::string& tag) { return unique_pipe_name(tag) + "\\room7"; }

}  // namespace zeq::hostbridge::testing
