// Desktop session latency and idle cost, over the real Unix socket against
// the real zeq-desktop-sim program (found in <build>/bin). A plain main with
// its own clock: the figures that matter are percentiles, a share of frames
// and a rate of wake-ups, not mean times per iteration.
//
//   zeq-desktop-bench            prints one block of figures (markdown list)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_platform.h"
#include "desktop/desktop_session_client.h"
#include "desktop/desktop_types.h"

// environ is this process's current environment, which SimChild::start copies so the sim inherits
// every variable except the endpoint one it replaces.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zeq::desktop::DesktopSessionClient;
using zeq::desktop::DesktopSessionEventKind;

// These round trips run first and are thrown away, in both the session and the raw reference, so
// first connections and cold caches stay out of the percentiles.
constexpr int kWarmupRoundTrips = 200;
constexpr int kRoundTrips = 5000;
// kFrames is the count of frames in each framed pass, and kFrame is one frame at 60 Hz.
constexpr int kFrames = 300;
constexpr auto kFrame = std::chrono::microseconds(16667);
constexpr auto kIdleWindow = std::chrono::seconds(5);
// kGenerous bounds every wait on the sim, on attach or on a completion, so a peer that stops
// answering ends the run as a failure instead of hanging it.
constexpr auto kGenerous = std::chrono::seconds(10);
// Size of each request, and of its echo, in the raw socket reference.
constexpr size_t kRawMessageBytes = 64;

// Converts to fractional milliseconds, so round trips under a millisecond keep their precision.
double to_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentiles of one set of samples, in milliseconds; every field stays 0 for an
// empty set.
struct Spread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Takes the samples by value because it sorts them, which leaves the caller's vector in its own
// order.
Spread spread_of(std::vector<double> samples) {
    Spread s;
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        // Rounds to the nearest rank. With 5000 samples, p50 takes index 0.5*4999+0.5 = 2500, and
        // p99 takes 0.99*4999+0.5 = 4949.51, truncated to 4949; the min keeps the index inside the
        // vector.
        const size_t index = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(index, samples.size() - 1)];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = samples.back();
    return s;
}

// Three decimals, so 0.0421 ms prints as "0.042 ms".
std::string format_ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ms);
    return text;
}

// --- the sim program in a private folder ----------------------------------

class PrivateFolder {
public:
    // mkdtemp replaces the six X's with a unique name and creates the folder. If it fails, path_
    // stays empty and ok() returns false, which main treats as fatal.
    PrivateFolder() {
        char pattern[] = "/tmp/zeq-desktop-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {  // mode 0700
            path_ = pattern;
        }
    }
    // Removes the folder together with the socket and the sim's log; errors are swallowed because
    // a destructor cannot report them. main declares the folder before the sim, so the sim is
    // stopped before its files go.
    ~PrivateFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    // Copies are deleted so that two owners never remove the same folder.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Owns the one sim child process. The destructor stops it, so an early return from main still ends
// the sim.
class SimChild {
public:
    ~SimChild() { stop(); }

    // Starts the sim with the endpoint in its environment, as a launched desktop learns it.
    bool start(const std::string& program, const std::string& endpoint, const std::string& log_path) {
        // Copies the environment without any inherited endpoint variable (30 is the length of its
        // "NAME=" prefix), then appends ours, so the sim sees exactly one value.
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "VANTREL_DESKTOP_PIPE_ENDPOINT=", 30) != 0) {
                env.emplace_back(*entry);
            }
        }
        env.push_back("VANTREL_DESKTOP_PIPE_ENDPOINT=" + endpoint);
        std::vector<char*> envp;
        // execve needs mutable char pointers; these point into env, which is still alive when the
        // child calls execve.
        for (auto& entry : env) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        // A private copy, because argv needs non-const char pointers.
        std::string program_copy = program;
        char* argv[] = {&program_copy[0], nullptr};

        // The log is close-on-exec, but its dup2 copies on standard output and error are not. The
        // sim therefore writes into the log while the extra descriptor closes at execve.
        // Truncating keeps only this run's output, which fail() prints.
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) {
            return false;
        }
        // If execve fails in the child, it leaves through _exit(127), which skips the destructors
        // and stdio buffers it shares with the parent.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::execve(program_copy.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(log);
        // A failed fork leaves pid_ at -1, so a later stop() does nothing.
        return pid_ > 0;
    }

    // Sends SIGTERM and polls every 5 ms without blocking. If the sim is still running after
    // kGenerous, it sends SIGKILL and waits for the sim to exit.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + kGenerous;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Resetting pid_ turns a second call into a no-op, such as the destructor's call after
        // main's explicit stop.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Goes two folders up from the benchmark's own executable and into bin, so an executable at
// A/B/bench resolves to A/bin/zeq-desktop-sim.
std::string sim_program_path() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path().parent_path() / "bin" / "zeq-desktop-sim").string();
}

// --- the session client ----------------------------------------------------

// Drains events until the completion of `id` shows up, as a game polling as
// fast as it can would see it. Yields between polls so the worker and the
// sim keep their cores on a small machine.
bool drain_until_completed(DesktopSessionClient& client, const std::string& id, Clock::time_point deadline) {
    // Each drain may return several events, and any that do not match id are dropped. A completion
    // that reports failure returns false, the same as a deadline that passes.
    for (;;) {
        for (const auto& event : client.drain_events()) {
            if (event.kind == DesktopSessionEventKind::command_completed && event.result.request_id == id) {
                return event.result.success;
            }
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
}

// A single drain with no waiting: it reports whether the completion had already arrived when
// called. Events for other ids are discarded.
bool completed_now(DesktopSessionClient& client, const std::string& id) {
    for (const auto& event : client.drain_events()) {
        if (event.kind == DesktopSessionEventKind::command_completed && event.result.request_id == id) {
            return true;
        }
    }
    return false;
}

// Polls every 2 ms for the attached event, for up to kGenerous.
bool wait_attached(DesktopSessionClient& client) {
    const auto deadline = Clock::now() + kGenerous;
    while (Clock::now() < deadline) {
        for (const auto& event : client.drain_events()) {
            if (event.kind == DesktopSessionEventKind::attached) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Returns the new request's id, which callers match against completion events; they treat an empty
// id as a failed send.
std::string ping(DesktopSessionClient& client) {
    return client.send_command(zeq::desktop::command_type::kPingDesktopSession, 0, "", "", {});
}

// Each sample spans from just before the send to the drain that finds its completion. It therefore
// includes the client's own queueing and the worker's wake-up, not only the socket.
bool measure_round_trips(DesktopSessionClient& client, std::vector<double>& samples) {
    for (int i = 0; i < kWarmupRoundTrips + kRoundTrips; ++i) {
        const auto start = Clock::now();
        const std::string id = ping(client);
        if (id.empty() || !drain_until_completed(client, id, start + kGenerous)) {
            return false;
        }
        if (i >= kWarmupRoundTrips) {
            samples.push_back(to_ms(Clock::now() - start));
        }
    }
    return true;
}

// A game at 60 frames per second sends one command per frame and looks for
// its result at the start of the next frame. It sends either at the start
// of its frame (its per-frame step, right after it polled), or at moments
// spread evenly over the frame, where the later ones leave almost no time.
bool measure_frames(DesktopSessionClient& client, bool spread, int& on_time) {
    on_time = 0;
    // Multiplying the frame number by this constant and keeping the fraction spreads send moments
    // over the frame. Frames 1, 2 and 3 send at 0.618, 0.236 and 0.854 of the frame.
    const double golden = 0.6180339887498949;
    // The first frame starts one frame from now.
    auto frame_start = Clock::now() + kFrame;
    for (int frame = 0; frame < kFrames; ++frame) {
        const double phase = spread ? std::fmod(golden * frame, 1.0) : 0.0;
        // When spread is false the phase is 0, so the send happens exactly at the frame start.
        std::this_thread::sleep_until(frame_start + std::chrono::duration_cast<Clock::duration>(kFrame * phase));
        const std::string id = ping(client);
        if (id.empty()) {
            return false;
        }
        frame_start += kFrame;
        // Once the next frame starts, a completion already available counts as on time.
        std::this_thread::sleep_until(frame_start);
        if (completed_now(client, id)) {
            ++on_time;
        } else if (!drain_until_completed(client, id, Clock::now() + kGenerous)) {
            return false;
        }
        // If waiting for a late result ran past the schedule, the next frame starts now instead of
        // firing several frames back to back to catch up.
        frame_start = std::max(frame_start, Clock::now());
    }
    return true;
}

// Sums the voluntary and involuntary context switches in a task's status file; a file that cannot
// be opened gives 0.
long read_switches(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            // Parses the number after the colon; strtol skips the leading spaces.
            total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return total;
}

// Context switches per second of every thread but this one (the session
// worker is the only other thread of this process) while attached and idle.
bool measure_idle_wakeups(double& per_second, int& threads) {
    // The calling thread's kernel id matches its folder name under /proc/self/task, so this thread
    // is left out of the count.
    const long self = ::syscall(SYS_gettid);
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (entry.path().filename().string() != std::to_string(self)) {
            paths.push_back(entry.path().string() + "/status");
        }
    }
    // threads is how many other threads were counted, and main prints it.
    threads = static_cast<int>(paths.size());
    if (paths.empty()) {
        return false;
    }
    long before = 0;
    for (const auto& path : paths) before += read_switches(path);
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    long after = 0;
    for (const auto& path : paths) after += read_switches(path);
    // Switches gained during the window, divided by its measured length in seconds: 50 more
    // switches over 5.0 s gives 10.0 per second.
    per_second = static_cast<double>(after - before) / (to_ms(Clock::now() - start) / 1000.0);
    return true;
}

// --- the machine's reference: raw request/response between two processes --

bool io_exact(int fd, uint8_t* data, size_t size, bool writing) {
    // Repeats short reads or writes until size bytes have moved. A return of 0 (peer closed) or an
    // error ends the call with false.
    size_t done = 0;
    while (done < size) {
        const ssize_t n = writing ? ::write(fd, data + done, size - done) : ::read(fd, data + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A forked child echoes each message back over a Unix socket pair. It is timed with the same
// warm-up and count as the session pings, so the percentiles compare directly.
bool measure_raw_socket(std::vector<double>& samples) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        uint8_t buffer[kRawMessageBytes];
        // The child echoes until a read fails, which happens once the parent closes its end.
        while (io_exact(fds[1], buffer, sizeof buffer, false) && io_exact(fds[1], buffer, sizeof buffer, true)) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    uint8_t buffer[kRawMessageBytes] = {};
    bool ok = true;
    for (int i = 0; ok && i < kWarmupRoundTrips + kRoundTrips; ++i) {
        const auto start = Clock::now();
        // One sample is one write of the message plus the read of its echo.
        ok = io_exact(fds[0], buffer, sizeof buffer, true) && io_exact(fds[0], buffer, sizeof buffer, false);
        if (i >= kWarmupRoundTrips) {
            samples.push_back(to_ms(Clock::now() - start));
        }
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return ok;
}

// Prints the reason and, when a path is given, the sim's log, then returns 1 for main to use as
// its exit status.
int fail(const std::string& what, const std::string& log_path = std::string()) {
    std::cerr << "desktop bench: " << what << "\n";
    if (!log_path.empty()) {
        std::ifstream log(log_path);
        std::cerr << log.rdbuf();
    }
    return 1;
}

}  // namespace

int main() {
    PrivateFolder folder;
    if (!folder.ok()) {
        return fail("cannot create a private folder");
    }
    const std::string endpoint = folder.file("desktop.sock");
    const std::string log_path = folder.file("sim.log");
    SimChild sim;
    // The sim is started before the raw reference, so the reference runs with the sim already in
    // place.
    if (!sim.start(sim_program_path(), endpoint, log_path)) {
        return fail("cannot start " + sim_program_path());
    }

    std::vector<double> raw;
    if (!measure_raw_socket(raw)) {
        return fail("raw socket reference failed");
    }

    DesktopSessionClient client(zeq::desktop::create_desktop_platform());
    zeq::desktop::DesktopSessionOptions options;
    options.environment = "dev";  // honours the endpoint override
    options.pipe_endpoint_override = endpoint;
    options.app_id = 4242;
    options.executable_path = "/games/bench/bench";
    // The sim is already running at the endpoint, so no desktop is launched.
    options.launch_desktop_if_needed = false;
    // attach alone is not enough; the session counts as ready only once an attached event has been
    // drained.
    if (!client.attach(options) || !wait_attached(client)) {
        return fail("the session did not attach", log_path);
    }

    std::vector<double> round_trips;
    if (!measure_round_trips(client, round_trips)) {
        return fail("a command did not complete", log_path);
    }
    int at_start = 0;
    int spread = 0;
    // The start-of-frame pass runs first, then the spread pass; each counts its on-time frames out
    // of kFrames.
    if (!measure_frames(client, false, at_start) || !measure_frames(client, true, spread)) {
        return fail("a framed command did not complete", log_path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last pass settle
    double wakeups = 0;
    int threads = 0;
    // Runs before disconnect, while the session is attached and idle, so the worker thread still
    // exists.
    if (!measure_idle_wakeups(wakeups, threads)) {
        return fail("no session worker thread found");
    }
    client.disconnect();
    sim.stop();

    const Spread command = spread_of(round_trips);
    const Spread reference = spread_of(raw);
    // Formats an on-time count as a share of kFrames: 270 gives "270 of 300 (90.0 %)".
    const auto share = [](int on_time) {
        char text[64];
        std::snprintf(text, sizeof text, "%d of %d (%.1f %%)", on_time, kFrames, 100.0 * on_time / kFrames);
        return std::string(text);
    };
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f per second", wakeups);
    std::cout << "- Command round trip (ping: send_command until its completed event is drained), " << kRoundTrips
              << " commands: p50 " << format_ms(command.p50) << ", p99 " << format_ms(command.p99) << ", max "
              << format_ms(command.max) << "\n"
              << "- Reference, raw " << kRawMessageBytes
              << "-byte request/response over a Unix socket between two processes, " << kRoundTrips
              << " round trips: p50 " << format_ms(reference.p50) << ", p99 " << format_ms(reference.p99) << ", max "
              << format_ms(reference.max) << "\n"
              << "- Results ready at the start of the next 60 Hz frame, one command per frame sent at the "
                 "start of the frame: "
              << share(at_start) << "; sent at moments spread over the frame: " << share(spread) << "\n"
              << "- Session worker wake-ups while attached and idle (context switches over "
              << std::chrono::duration_cast<std::chrono::seconds>(kIdleWindow).count() << " s, " << threads
              << " thread): " << rate << "\n";
    return 0;
}
