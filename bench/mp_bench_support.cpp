/*
 * Launches the relay and forwarder programs as child processes whose standard output is piped
 * back, waits for each one's "listening" line and reads its ports from it, and stops the child
 * when its object is destroyed. Relay::start and Forwarder::start follow the same order:
 * ChildProcess::start, then read_line_with("listening"), then port_after for "tcp" and "udp". The
 * remaining functions are shared helpers. They mint room tokens signed with kRelaySecret, which
 * Relay::start also passes to the relay, and build relay descriptors from a Relay's ports. They
 * also read a process's CPU seconds from /proc, take medians, format table cells and read run
 * counts from the environment.
 */
#include "mp_bench_support.h"
#include "mp_figures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "relay_token/relay_token.h"

namespace zeq::bench {

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::string& error) {
    // out[0] stays with the parent as stdout_fd_, and out[1] becomes the child's standard output.
    // O_CLOEXEC keeps both ends out of the exec'd program, while the dup2 copy, which carries no
    // such flag, survives.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // argv is built before fork, so the child only points into strings that already exist. execv
    // expects the program itself as argv[0] and a null pointer at the end.
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // putenv keeps the pointer it is given rather than copying the string, so the child needs
    // strings that live until execv; this copy provides them.
    std::vector<std::string> env_text = env;
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    // The child side never returns. If execv fails it exits with status 127, which the parent only
    // sees as an early end of output in read_line_with.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // ZEQ_BENCH_CHILD_LOG=1 keeps the children's logs on our standard error.
        const char* keep = ::getenv("ZEQ_BENCH_CHILD_LOG");
        // -1 leaves standard error as inherited; a failed open has the same effect.
        const int null_fd = keep != nullptr && keep[0] == '1' ? -1 : ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDERR_FILENO);
        }
        // Entries are added to the inherited environment and replace any variable of the same
        // name.
        for (std::string& entry : env_text) {
            ::putenv(entry.data());
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent closes its write end before this point, so once the child exits, read returns 0
    // and read_line_with can report the early end instead of waiting out its timeout.
    pid_ = pid;
    stdout_fd_ = out[0];
    return true;
}

// Returns the first complete line that contains marker. Earlier lines are dropped, and bytes after
// that line stay in pending_ for the next call. Example: with pending_ "a\nrelay listening
// tcp=...\nb", it returns the second line and leaves "b".
bool ChildProcess::read_line_with(const std::string& marker, int timeout_ms, std::string& line, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = 0;
        while ((end = pending_.find('\n')) != std::string::npos) {
            line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.find(marker) != std::string::npos) {
                return true;
            }
        }
        // The remaining time is recomputed on every pass, so repeated poll timeouts or
        // interruptions still end at the single deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            error = "no \"" + marker + "\" line in time";
            return false;
        }
        pollfd watch{stdout_fd_, POLLIN, 0};
        // A timeout or a failed poll, such as one interrupted by a signal, loops back to the
        // deadline check.
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[512];
        const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
        // A return of 0 means every writer has closed the pipe, as happens when the child exits.
        if (got <= 0) {
            error = "the program ended before \"" + marker + "\"";
            return false;
        }
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

// Safe to call twice: pid_ and stdout_fd_ are reset to -1, so the destructor's call after an
// explicit stop does nothing.
void ChildProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        // Polls up to 200 times, 10 ms apart (about 2 s), for the child to exit on SIGTERM.
        // waitpid reaps it so that no zombie remains.
        for (int i = 0; i < 200 && !reaped; ++i) {
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped) {
                ::usleep(10000);
            }
        }
        // SIGKILL cannot be caught, so the blocking waitpid that follows returns.
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
    }
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // -1 when the process is gone or its stat file cannot be read.
    if (!std::getline(stat, text)) {
        return -1;
    }
    // The command name may hold spaces: the fields count from its ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // close + 2 skips the ')' and the space after it, so the stream starts at field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3.. follow the name; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && (fields >> field); ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    // utime and stime are in clock ticks. Dividing by sysconf(_SC_CLK_TCK) gives seconds, e.g. 250
    // ticks at 100 per second is 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

uint16_t port_after(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) {
        return 0;
    }
    const size_t end = line.find_first_of(" \n", at);
    const std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t colon = value.rfind(':');
    const size_t equals = value.find('=');
    const std::string digits = value.substr((colon != std::string::npos ? colon : equals) + 1);
    return static_cast<uint16_t>(std::atoi(digits.c_str()));
}

namespace {

// Returns the directory of the running benchmark binary, read from /proc/self/exe, or "." when the
// link cannot be read. readlink adds no terminating null, so the string is built from the returned
// length.
std::string own_directory() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string text(path, static_cast<size_t>(length));
    return text.substr(0, text.rfind('/'));
}

}  // namespace

std::string sibling_program(const std::string& name) { return own_directory() + "/" + name; }

// Goes one directory up from the benchmark's own: a binary in <build>/bench yields
// <build>/bin/zeq-relay.
std::string relay_program() {
    const std::string dir = own_directory();
    return dir.substr(0, dir.rfind('/')) + "/bin/zeq-relay";
}

// Both ports are requested as 0, so the relay picks free ones and reports them on its "listening"
// line. The relay receives its secret through the environment.
bool Relay::start(std::string& error) {
    std::string line;
    if (!process.start(relay_program(), {"--tcp-port", "0", "--udp-port", "0"}, {"ZEQ_RELAY_SECRET=" + kRelaySecret},
                       error) ||
        !process.read_line_with("listening", 10000, line, error)) {
        return false;
    }
    tcp_port = port_after(line, "tcp");
    udp_port = port_after(line, "udp");
    // port_after returns 0 for a missing key, so port 0 is never accepted as a real answer.
    if (tcp_port == 0 || udp_port == 0) {
        error = "cannot read the relay's ports from: " + line;
        return false;
    }
    return true;
}

std::string player_name(int player_number) { return "player-" + std::to_string(player_number); }

// Every player of a room gets the same roster, player-1..player-N in slots 1..N, and only
// player_id differs; e.g. player 3 of 4 gets "player-3". The token expires 3,600,000 ms (one hour)
// after now.
bool room_token(const std::string& room_id, int player_number, int room_players, std::string& token,
                std::string& error) {
    relay::RelayTokenClaims claims;
    claims.room_id = room_id;
    claims.player_id = player_name(player_number);
    for (int slot = 1; slot <= room_players; ++slot) {
        claims.roster.push_back({player_name(slot), static_cast<uint8_t>(slot)});
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    claims.expires_at_unix_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + 3600000;
    return relay::mint_relay_token(claims, kRelaySecret, token, error);
}

// The JSON is assembled by hand, with the token placed between quotes as given. The limits 65536
// and 1200 match the frame_max_bytes and payload_max_bytes that relay_capacity sets on its
// endpoints.
std::string relay_descriptor(const Relay& relay, const std::string& token) {
    std::ostringstream out;
    out << R"({"version":1,"token":")" << token << R"(","expiresAtUnixMs":4102444800000,)"
        << R"("transports":{"tcp":{"host":"127.0.0.1","port":)" << relay.tcp_port
        << R"(,"frameMaxBytes":65536},"rawUdp":{"host":"127.0.0.1","port":)" << relay.udp_port
        << R"(,"payloadMaxBytes":1200}}})";
    return out.str();
}

// Takes a copy, so sorting leaves the caller's vector alone. An odd count gives the middle value,
// e.g. {3,1,2} gives 2. An even count gives the mean of the two middle values, e.g. {4,1,3,2}
// gives 2.5. An empty vector gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string format_number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Returns ours as a whole percentage of reference, e.g. 45 against 60 gives "75%". It returns "-"
// when the reference is zero or negative or either value is not finite, so no division by zero
// happens.
std::string format_ratio(double ours, double reference) {
    if (reference <= 0 || !std::isfinite(ours) || !std::isfinite(reference)) {
        return "-";
    }
    return format_number(100.0 * ours / reference, 0) + "%";
}

}  // namespace zeq::bench

namespace zeq::bench {

// batching selects the datagram-only forwarder, whose line need not carry a tcp port. Either
// program is looked up next to this benchmark binary and started with no extra arguments or
// environment.
bool Forwarder::start(std::string& error) {
    std::string line;
    const char* program = batching ? "zeq-raw-batch-forwarder" : "zeq-raw-forwarder";
    if (!process.start(sibling_program(program), {}, {}, error) ||
        !process.read_line_with("listening", 10000, line, error)) {
        return false;
    }
    tcp_port = port_after(line, "tcp");
    udp_port = port_after(line, "udp");
    if ((tcp_port == 0 && !batching) || udp_port == 0) {
        error = "cannot read the forwarder's ports from: " + line;
        return false;
    }
    return true;
}

}  // namespace zeq::bench

namespace zeq::bench {

// A missing, non-numeric or non-positive value falls back to the constant.
int big_packet_runs() {
    const char* text = ::getenv("ZEQ_BENCH_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : 0;
    return runs > 0 ? runs : kThroughputRuns;
}

int waiting_runs() {
    const char* text = ::getenv("ZEQ_BENCH_WAITING_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : 0;
    return runs > 0 ? runs : kWaitingRuns;
}

// Unlike the run counts, 0 is accepted here and means no warmup, so a missing variable is marked
// by -1 instead. A non-numeric value parses to 0, which also means no warmup.
int big_packet_warmup() {
    const char* text = ::getenv("ZEQ_BENCH_WARMUP");
    const int runs = text != nullptr ? std::atoi(text) : -1;
    return runs >= 0 ? runs : kWarmupRuns;
}

}  // namespace zeq::bench
