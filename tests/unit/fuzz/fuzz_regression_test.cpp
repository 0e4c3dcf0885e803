// Replays what the fuzzers keep under fuzz/: regressions/<target>/ (inputs
// that once broke a decoder) and corpus/<target>/ (the seeds), each through
// its target's harness, which checks the target's invariants and aborts when
// one breaks.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define ZEQ_FUZZ_HARNESS(name) extern "C" int zeq_fuzz_##name(const uint8_t* data, size_t size);
ZEQ_FUZZ_HARNESS(desktop_frame)
ZEQ_FUZZ_HARNESS(hosted_frame)
ZEQ_FUZZ_HARNESS(descriptor)
ZEQ_FUZZ_HARNESS(tcp_ack)
ZEQ_FUZZ_HARNESS(tcp_frames)
ZEQ_FUZZ_HARNESS(udp_datagram)
ZEQ_FUZZ_HARNESS(envelope)
ZEQ_FUZZ_HARNESS(peer_packets)
ZEQ_FUZZ_HARNESS(relay)
ZEQ_FUZZ_HARNESS(desktop_sim)
ZEQ_FUZZ_HARNESS(hostbridge_sim)
#undef ZEQ_FUZZ_HARNESS

namespace {

namespace fs = std::filesystem;
using Harness = int (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Harness harness;
};

const Target kTargets[] = {
    {"desktop_frame", zeq_fuzz_desktop_frame},
    {"hosted_frame", zeq_fuzz_hosted_frame},
    {"descriptor", zeq_fuzz_descriptor},
    {"tcp_ack", zeq_fuzz_tcp_ack},
    {"tcp_frames", zeq_fuzz_tcp_frames},
    {"udp_datagram", zeq_fuzz_udp_datagram},
    {"envelope", zeq_fuzz_envelope},
    {"peer_packets", zeq_fuzz_peer_packets},
    {"relay", zeq_fuzz_relay},
    {"desktop_sim", zeq_fuzz_desktop_sim},
    {"hostbridge_sim", zeq_fuzz_hostbridge_sim},
};

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeds every file under fuzz/<kind>/<target>/ to the target's harness;
// returns how many there were.
size_t replay(const std::string& kind, const Target& target) {
    const fs::path folder = fs::path(ZEQ_FUZZ_DIR) / kind / target.name;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return 0;
    }
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        const std::vector<uint8_t> bytes = read_file(entry.path());
        // libFuzzer never hands out a null pointer, even for no bytes.
        static const uint8_t kNothing = 0;
        EXPECT_EQ(target.harness(bytes.empty() ? &kNothing : bytes.data(), bytes.size()), 0);
        ++count;
    }
    return count;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, RegressionsAndSeedsKeepEveryInvariant) {
    replay("regressions", GetParam());
    // Every target ships seeds; an empty corpus folder would mean the fuzz
    // run starts from nothing.
    EXPECT_GT(replay("corpus", GetParam()), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
