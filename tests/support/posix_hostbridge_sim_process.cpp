/*
 * Runs the zeq-hostbridge-sim binary as a child process for tests and keeps watch over it. start
 * builds the child's argv and an environment carrying both secrets. It spawns the child with
 * standard input on a pipe this object keeps, standard output discarded and standard error
 * appended to a private temporary log file, then polls that file for the serving line. control
 * writes lines into the pipe, and wait_exit and signal_and_wait reap the child by polling waitpid.
 * The pid, the pipe's write end and the log path are shared by every method, and the destructor
 * kills and reaps a child that still runs, closes the pipe and deletes the log.
 */
#include "posix_hostbridge_sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The process's own environment, which child_environment copies as the base of the child's.
extern char** environ;

namespace zeq::hostbridge::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBootstrapSecretVariable[] = "ZEQ_HOSTBRIDGE_SECRET";
constexpr char kRelaySecretVariable[] = "ZEQ_RELAY_SECRET";

// Compares only the prefix's length, and the '=' is part of the prefix, so "ZEQ_RELAY_SECRET=x"
// matches while "ZEQ_RELAY_SECRETS=x" does not.
bool starts_with(const char* text, const std::string& prefix) {
    return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// This process's environment with both secrets replaced.
std::vector<std::string> child_environment(const std::string& bootstrap_secret, const std::string& relay_secret) {
    const std::string bootstrap = std::string(kBootstrapSecretVariable) + "=";
    const std::string relay = std::string(kRelaySecretVariable) + "=";
    std::vector<std::string> env;
    // Inherited entries for the two variables are dropped before the new ones are appended, so the
    // child sees exactly one definition of each.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!starts_with(*entry, bootstrap) && !starts_with(*entry, relay)) {
            env.emplace_back(*entry);
        }
    }
    env.push_back(bootstrap + bootstrap_secret);
    env.push_back(relay + relay_secret);
    return env;
}

// The pointers point into `texts`, so those strings must outlive the result and must not be
// resized; the trailing null ends the array as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) {
        out.push_back(&text[0]);
    }
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string hostbridge_sim_program_path() {
    std::error_code error;
    // Resolves the running test binary through /proc/self/exe, which exists on Linux; two
    // parent_path steps go from <build>/tests/<binary> up to <build>.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path().parent_path() / "bin" / "zeq-hostbridge-sim").string();
}

HostbridgeSimProcess::HostbridgeSimProcess() {
    // mkstemp fills in the XXXXXX in place and creates the file, so the log already exists when
    // the child opens it without O_CREAT; on failure log_path_ stays empty and start refuses to
    // run.
    std::string pattern = "/tmp/zeq-hostbridge-sim-log-XXXXXX";
    const int fd = ::mkstemp(&pattern[0]);
    if (fd >= 0) {
        ::close(fd);
        log_path_ = pattern;
    }
}

HostbridgeSimProcess::~HostbridgeSimProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int ignored = 0;
        // SIGKILL cannot be caught, and the bounded wait then reaps the child.
        wait_exit(10000, ignored);
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
    }
    if (!log_path_.empty()) {
        ::unlink(log_path_.c_str());
    }
}

bool HostbridgeSimProcess::start(const std::vector<std::string>& args, const std::string& bootstrap_secret,
                                 const std::string& relay_secret, int timeout_ms, std::string& error) {
    int input[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action below gives it the read end
    // as descriptor 0, and a dup2 copy does not carry close-on-exec.
    if (log_path_.empty() || ::pipe2(input, O_CLOEXEC) != 0) {
        error = "cannot make the log file or the input pipe";
        return false;
    }
    std::vector<std::string> argv_texts = args;
    // The program path becomes argv[0], which posix_spawn also uses as the file to run.
    argv_texts.insert(argv_texts.begin(), hostbridge_sim_program_path());
    std::vector<std::string> env = child_environment(bootstrap_secret, relay_secret);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_APPEND, 0600);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    stdin_fd_ = input[1];
    if (spawned != 0) {
        error = "cannot start " + argv_texts[0];
        return false;
    }
    pid_ = child;
    // Readiness is judged only from the child's standard error text in the log, which wait_for_log
    // polls.
    if (!wait_for_log("zeq-hostbridge-sim: serving ", timeout_ms)) {
        error = "no serving line in time; log:\n" + log();
        return false;
    }
    return true;
}

bool HostbridgeSimProcess::control(const std::string& line) {
    const std::string text = line + "\n";
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes at the offset; a zero or failed
    // write ends it with false.
    while (written < text.size()) {
        const ssize_t result = ::write(stdin_fd_, text.data() + written, text.size() - written);
        if (result <= 0) {
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
}

bool HostbridgeSimProcess::wait_exit(int timeout_ms, int& exit_code) {
    if (pid_ <= 0) {
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Normal exits give their status, and deaths by signal give 128 plus the signal, so
            // SIGKILL (9) gives 137; clearing pid_ makes running() false and keeps the destructor
            // from killing again.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            return true;
        }
        // A waitpid error ends the wait at once instead of spinning until the deadline.
        if (done < 0 || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool HostbridgeSimProcess::signal_and_wait(int signal_number, int timeout_ms, int& exit_code) {
    // Short-circuits: with no child or a failed kill, it returns false without waiting.
    return pid_ > 0 && ::kill(pid_, signal_number) == 0 && wait_exit(timeout_ms, exit_code);
}

std::string HostbridgeSimProcess::log() const {
    // Re-reads the whole file on each call; a file that cannot be opened gives an empty string.
    std::ifstream in(log_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HostbridgeSimProcess::wait_for_log(const std::string& text, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checks once before looking at the clock, so a timeout of zero still finds text that is
        // already logged.
        if (log().find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zeq::hostbridge::testing
