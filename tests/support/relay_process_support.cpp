/*
 * Launches the relay binary as a child process with posix_spawn, giving it a chosen secret in its
 * environment and redirected output, and supervises it until it ends. RelayProcess::start spawns
 * it with stdout on a pipe and stderr appended to a temporary log file, reads stdout up to the
 * first newline, and parses the TCP, UDP and optional metrics ports from that line. stop, signal,
 * kill_now and wait_exit share pid_ and stdout_fd_; wait_exit sets pid_ to -1 after a successful
 * reap, so later calls do nothing. run_relay_command runs a one-shot invocation, captures both
 * outputs through temporary files and kills the child on timeout.
 */
#include "relay_process_support.h"

#include <fcntl.h>
#include <poll.h>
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

extern char** environ;

namespace zeq::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

// child_environment removes every entry with this name and then adds it back only when a secret is
// given.
constexpr char kSecretVariable[] = "ZEQ_RELAY_SECRET";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkstemp creates the file, so the name stays reserved after the descriptor is closed; spawn_relay
// relies on the file existing. An empty string means failure, and callers check for it.
std::string temp_file(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    const int fd = ::mkstemp(&pattern[0]);
    if (fd < 0) {
        return "";
    }
    ::close(fd);
    return pattern;
}

// The environment of this process with the secret set, or removed.
std::vector<std::string> child_environment(const std::string& secret) {
    std::vector<std::string> env;
    const std::string prefix = std::string(kSecretVariable) + "=";
    // Every inherited "ZEQ_RELAY_SECRET=..." entry is dropped, duplicates included, so an empty
    // secret leaves the variable unset in the child.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            env.emplace_back(*entry);
        }
    }
    if (!secret.empty()) {
        env.push_back(prefix + secret);
    }
    return env;
}

// The pointers point into the strings' own buffers, so `texts` must outlive them and must not be
// resized; the trailing nullptr ends argv/envp as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) {
        out.push_back(&text[0]);
    }
    out.push_back(nullptr);
    return out;
}

// Spawns the relay with stdout to `stdout_fd` (or a file) and stderr to a file.
bool spawn_relay(std::vector<std::string> args, const std::string& secret, int stdout_fd,
                 const std::string& stdout_path, const std::string& stderr_path, int& pid) {
    // The path becomes argv[0] and is also the file posix_spawn runs, with no PATH search.
    args.insert(args.begin(), relay_program_path());
    std::vector<std::string> env = child_environment(secret);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        // No O_CREAT is given, so the file must already exist, as temp_file guarantees; O_TRUNC
        // empties it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_TRUNC, 0600);
    }
    // O_APPEND keeps the earlier contents of the log file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_APPEND, 0600);
    pid_t child = -1;
    // posix_spawn returns an error number rather than setting errno; only 0 means success.
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    pid = spawned == 0 ? child : -1;
    return spawned == 0;
}

// Polls waitpid until the child ends or the time runs out.
bool reap(int pid, int timeout_ms, int& exit_code) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A normal exit gives its status; death by signal gives 128 plus the signal, e.g.
            // SIGKILL (9) gives 137.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        // waitpid returns 0 while the child runs; a negative result, e.g. when the pid is no child
        // of ours, ends the wait at once.
        if (done < 0 || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// "... tcp=HOST:PORT udp=HOST:PORT": the port after the last ':' of each.
bool port_of(const std::string& line, const std::string& key, uint16_t& port) {
    // For key "udp=" and "... udp=[::1]:4001", the address is "[::1]:4001" and rfind finds the
    // colon before 4001; strtol yields 0 for a missing number, which is rejected.
    const size_t at = line.find(key);
    if (at == std::string::npos) {
        return false;
    }
    size_t end = line.find(' ', at);
    if (end == std::string::npos) {
        end = line.size();
    }
    const std::string address = line.substr(at + key.size(), end - at - key.size());
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const long value = std::strtol(address.c_str() + colon + 1, nullptr, 10);
    if (value <= 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

std::string relay_program_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // For a test binary at /b/tests/t, this gives /b/bin/zeq-relay.
    return (self.parent_path().parent_path() / "bin" / "zeq-relay").string();
}

// The log file is created here; if that fails log_path_ is empty and start refuses to run.
RelayProcess::RelayProcess() : log_path_(temp_file("zeq-relay-test-log")) {}

RelayProcess::~RelayProcess() {
    // The child is killed and reaped before the log is unlinked.
    kill_now();
    if (!log_path_.empty()) {
        ::unlink(log_path_.c_str());
    }
}

bool RelayProcess::start(const std::string& secret, const std::vector<std::string>& extra, int timeout_ms,
                         std::string& error) {
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps the read end out of the child; dup2 onto STDOUT clears the flag on the copy,
    // so the child's stdout stays open.
    if (log_path_.empty() || ::pipe2(out, O_CLOEXEC) != 0) {
        error = "cannot make the log file or the output pipe";
        return false;
    }
    std::vector<std::string> args = {"--tcp-port", "0", "--udp-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const bool spawned = spawn_relay(args, secret, out[1], "", log_path_, pid_);
    ::close(out[1]);
    // The parent's write end is closed just above, so once the child exits read returns 0, and the
    // loop reports that as ending before listening.
    stdout_fd_ = out[0];
    if (!spawned) {
        error = "cannot start " + relay_program_path();
        return false;
    }
    // The listening line: read byte by byte up to its end, within the time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    // Reading one byte at a time consumes nothing after the newline, and each poll gets only the
    // time that is left.
    while (line.empty() || line.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{stdout_fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            error = "no listening line in time; log:\n" + log();
            return false;
        }
        char c = 0;
        if (::read(stdout_fd_, &c, 1) != 1) {
            error = "the relay ended before listening; log:\n" + log();
            return false;
        }
        line.push_back(c);
    }
    // rfind at position 0 works as a prefix test.
    if (line.rfind("zeq-relay: listening ", 0) != 0 || !port_of(line, "tcp=", tcp_port_) ||
        !port_of(line, "udp=", udp_port_)) {
        error = "unexpected listening line: " + line;
        return false;
    }
    // Reset so that a port from an earlier start cannot remain.
    metrics_port_ = 0;
    // The metrics port is optional and is checked only when the line names it.
    if (line.find(" metrics=") != std::string::npos && !port_of(line, "metrics=", metrics_port_)) {
        error = "unexpected listening line: " + line;
        return false;
    }
    return true;
}

bool RelayProcess::wait_exit(int timeout_ms, int& exit_code) {
    if (pid_ <= 0) {
        return false;
    }
    // On timeout pid_ is kept, so the caller can wait again or call kill_now.
    if (!reap(pid_, timeout_ms, exit_code)) {
        return false;
    }
    // Once reaped, the pid may be reused by another process, so it is cleared.
    pid_ = -1;
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
    return true;
}

bool RelayProcess::stop(int timeout_ms, int& exit_code) {
    if (pid_ <= 0) {
        return false;
    }
    ::kill(pid_, SIGINT);
    return wait_exit(timeout_ms, exit_code);
}

void RelayProcess::signal(int signal_number) {
    if (pid_ > 0) {
        ::kill(pid_, signal_number);
    }
}

void RelayProcess::kill_now() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int exit_code = 0;
    // SIGKILL cannot be caught, so the wait only has to outlast the kernel tearing the process
    // down.
    wait_exit(10000, exit_code);
}

// Reads the whole file on each call; this gives an empty string if the file cannot be read.
std::string RelayProcess::log() const { return read_file(log_path_); }

bool RelayProcess::wait_for_log(const std::string& text, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Rereads the entire log every 5 ms until the text appears.
    while (log().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool run_relay_command(const std::vector<std::string>& args, const std::string& secret, int timeout_ms,
                       CommandResult& result) {
    // Reset, so exit_code stays -1 when nothing is spawned.
    result = CommandResult();
    const std::string out_path = temp_file("zeq-relay-test-out");
    const std::string err_path = temp_file("zeq-relay-test-err");
    int pid = -1;
    // A stdout_fd of -1 makes spawn_relay open out_path as stdout.
    bool ok = !out_path.empty() && !err_path.empty() && spawn_relay(args, secret, -1, out_path, err_path, pid);
    // On timeout the child is killed and reaped again so no zombie remains; the output gathered so
    // far is still returned.
    if (ok && !reap(pid, timeout_ms, result.exit_code)) {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        reap(pid, timeout_ms, ignored);
        ok = false;
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    return ok;
}

}  // namespace zeq::relay::testing
