// The real zeq-relay under a flood of rejected datagrams: its log grows by a
// bounded number of lines, and says how many it left out.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "relay_process_support.h"

namespace zeq::relay {
namespace {

using testing::RelayProcess;

constexpr int kDeadlineMs = 10000;
constexpr int kFlood = 2000;
// An authentication request cut off after its header.
constexpr char kMalformed[] = {'Z', 'E', 'Q', 'U', 1, 1};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(RelayLogFlood, RejectedDatagramsAreLoggedWithinABudgetAndCounted) {
    RelayProcess relay;
    std::string error;
    ASSERT_TRUE(relay.start("security-test-secret-0123456789abcdef", {}, kDeadlineMs, error)) << error;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay.udp_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto send_one = [&] {
        ::sendto(fd, kMalformed, sizeof kMalformed, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    };

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
        send_one();
    }
    // The count of a second is written once that second is over, when the
    // relay next hears from anyone: keep knocking until it shows.
    const auto deadline = start + std::chrono::milliseconds(kDeadlineMs);
    bool counted = false;
    while (!counted && std::chrono::steady_clock::now() < deadline) {
        send_one();
        counted = relay.wait_for_log("suppressed ", 100);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    const std::string log = relay.log();
    ASSERT_TRUE(counted) << log.substr(0, 2000);

    // "suppressed <count> more lines with reason=<reason>"
    const std::string lead = "suppressed ";
    const std::string tail = " more lines with reason=authentication request is malformed";
    const size_t at = log.find(lead);
    ASSERT_NE(at, std::string::npos);
    const size_t digits = at + lead.size();
    const size_t digits_end = log.find_first_not_of("0123456789", digits);
    ASSERT_NE(digits_end, std::string::npos);
    ASSERT_GT(digits_end, digits) << log.substr(at, 120);
    EXPECT_EQ(log.compare(digits_end, tail.size(), tail), 0) << log.substr(at, 120);
    EXPECT_GT(std::stoul(log.substr(digits, digits_end - digits)), 0u);
    // Ten lines a second at most, with every started second counted in full.
    const size_t rejected = count_of(log, "rejected udp");
    EXPECT_LE(rejected, 10 * (static_cast<size_t>(seconds) + 2)) << "over " << seconds << " s";
    EXPECT_GT(rejected, 0u);
}

}  // namespace
}  // namespace zeq::relay
