// Identifiers must differ between processes: a seeded or fixed random source
// would give every game the same command ids. The test runs this binary twice
// as a child that prints one identifier.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/identifier.h"

#ifdef _WIN32
#define ZEQ_POPEN _popen
#define ZEQ_PCLOSE _pclose
#else
#define ZEQ_POPEN popen
#define ZEQ_PCLOSE pclose
#endif

namespace {

std::string g_self;

std::string identifier_from_child() {
    const std::string command = "\"" + g_self + "\" --print-identifier";
    FILE* pipe = ZEQ_POPEN(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::string();
    }
    char buffer[128] = {};
    std::string out;
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    ZEQ_PCLOSE(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

TEST(IdentifierAcrossProcesses, TwoProcessesDrawDifferentIdentifiers) {
    const std::string first = identifier_from_child();
    const std::string second = identifier_from_child();
    ASSERT_EQ(first.size(), 32u) << "child printed: " << first;
    ASSERT_EQ(second.size(), 32u) << "child printed: " << second;
    EXPECT_NE(first, second);
    EXPECT_NE(first, zeq::desktop::generate_identifier());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--print-identifier") == 0) {
        std::printf("%s\n", zeq::desktop::generate_identifier().c_str());
        return 0;
    }
    g_self = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
