/*
 * Supports desktop-sim tests on POSIX. It finds the simulator program, creates a private temporary
 * folder for its socket and files, and runs the simulator as a child process with a chosen
 * environment and log file. SimProcess keeps the child's pid behind a pimpl: start forks and
 * execs, wait_exit reaps, stop sends SIGTERM and then waits, and the destructor kills and reaps
 * any child still recorded. RawClient talks to the simulator over a Unix stream socket. It retries
 * connecting until the simulator's socket accepts, and it reads against deadlines, reporting
 * whether data, end of stream, timeout or an error ended the read.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/pipe_names.h"
#include "desktop_sim_test_support.h"

// Used by start to copy the parent's environment for the child.
extern char** environ;

namespace zeq::desktop_sim::testing {
namespace {

// How often the waits below look again; every wait also has a deadline.
constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

std::string sim_program_path() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Goes two levels up from the running executable, then into bin: a test binary at
    // build/tests/x gives build/bin/zeq-desktop-sim.
    return (self.parent_path().parent_path() / "bin" / "zeq-desktop-sim").string();
}

PrivateArea::PrivateArea() {
    char pattern[] = "/tmp/zeq-desktop-sim-test-XXXXXX";
    // mkdtemp replaces XXXXXX in place, so pattern then names the created folder; on failure
    // folder_ stays empty and the destructor removes nothing.
    if (mkdtemp(pattern) != nullptr) {  // mode 0700
        folder_ = pattern;
        endpoint_ = folder_ + "/desktop.sock";
    }
}

PrivateArea::~PrivateArea() {
    if (!folder_.empty()) {
        std::error_code ignored;
        // Owner rights are restored on the folder itself before removal; both calls ignore errors.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PrivateArea::file(const std::string& name) const { return folder_ + "/" + name; }

struct SimProcess::Impl {
    pid_t pid = -1;
};

SimProcess::~SimProcess() {
    if (impl_ != nullptr && impl_->pid > 0) {
        // SIGKILL followed by a blocking waitpid, so the child is reaped before the object goes
        // away.
        kill(impl_->pid, SIGKILL);
        waitpid(impl_->pid, nullptr, 0);
    }
    delete impl_;
}

bool SimProcess::start(const Launch& launch, std::string& error) {
    // Everything the child needs is prepared before fork.
    std::vector<std::string> args;
    args.push_back(launch.program);
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    // argv points into the strings in args, so args must not change until execve.
    for (auto& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& pair : launch.env) {
            // Matching on the NAME= prefix drops an inherited variable that launch.env overrides,
            // so only the launch value appears; an entry for PATH drops PATH=... but not
            // PATHEXT=....
            replaced = replaced || text.rfind(pair.first + "=", 0) == 0;
        }
        if (!replaced) env.push_back(text);
    }
    for (const auto& pair : launch.env) env.push_back(pair.first + "=" + pair.second);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    // O_CLOEXEC keeps this descriptor out of the executed program; the dup2 copies made in the
    // child do not carry that flag.
    const int log = open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) {
        error = "cannot open " + launch.log_path;
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close(log);
        return false;
    }
    if (pid == 0) {
        // Both stdout and stderr go to the one log file, which was truncated when opened.
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        if (!launch.working_folder.empty() && chdir(launch.working_folder.c_str()) != 0) {
            // Exit code 126 marks a failed chdir and 127 a failed execve, so wait_exit reports
            // them as ordinary exit codes.
            _exit(126);
        }
        execve(launch.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its copy; the child's copies keep the file open.
    close(log);
    impl_ = new Impl;
    impl_->pid = pid;
    return true;
}

bool SimProcess::running() const { return impl_ != nullptr && impl_->pid > 0; }

bool SimProcess::wait_exit(int timeout_ms, int& exit_code) {
    if (!running()) {
        return false;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(impl_->pid, &status, WNOHANG);
        if (done == impl_->pid) {
            impl_->pid = -1;
            // A death by signal is reported as 128 plus the signal number, so SIGTERM yields 143.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (now_ms() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

bool SimProcess::stop(int timeout_ms, int& exit_code) {
    if (!running()) {
        return false;
    }
    // If the child does not exit in time, the pid stays recorded and the destructor later sends
    // SIGKILL.
    kill(impl_->pid, SIGTERM);
    return wait_exit(timeout_ms, exit_code);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

bool RawClient::connect(const std::string& endpoint, int timeout_ms) {
    close();
    const std::string path = zeq::platform::posix_socket_path(endpoint);
    sockaddr_un address{};
    // sun_path needs room for the terminating zero, so a path exactly its size is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // A fresh socket for each attempt, because one whose connect failed is closed; attempts
        // repeat every kPollStep until the deadline.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            handle_ = fd;
            return true;
        }
        if (fd >= 0) ::close(fd);
        if (now_ms() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

bool RawClient::write(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (handle_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = send(static_cast<int>(handle_), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    // An empty vector succeeds only while the client is connected.
    return handle_ >= 0;
}

RawClient::Read RawClient::read_exact(uint8_t* out, size_t size, int64_t deadline_ms) {
    size_t got = 0;
    while (got < size) {
        if (handle_ < 0) {
            return Read::failed;
        }
        // deadline_ms is absolute on the now_ms clock, so several calls can share one deadline.
        const int64_t left = deadline_ms - now_ms();
        if (left <= 0) {
            return Read::timeout;
        }
        pollfd fd{static_cast<int>(handle_), POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return Read::failed;
        }
        // Zero means poll timed out, and a negative value here can only be EINTR; both loop back
        // and check the deadline again.
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = recv(static_cast<int>(handle_), out + got, size - got, 0);
        if (n == 0) {
            return Read::closed;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // A reset connection is reported the same way as end of stream.
            return errno == ECONNRESET ? Read::closed : Read::failed;
        }
        got += static_cast<size_t>(n);
    }
    return Read::frame;
}

}  // namespace zeq::desktop_sim::testing
