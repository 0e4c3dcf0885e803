// The bridge stand-in's comparison of presented secrets and tickets.

#include <gtest/gtest.h>

#include "hostbridge_sim/sim_secrets.h"

namespace zeq::hostbridge_sim {
namespace {

TEST(SimSecrets, OnlyTheSameBytesAreTheSameSecret) {
    struct Case {
        const char* name;
        std::string presented;
        std::string expected;
        bool same;
    };
    // Length differences in either direction fail, and embedded NUL bytes count as ordinary bytes,
    // so the comparison covers the whole std::string length.
    const Case cases[] = {
        {"equal", "s3cret-value", "s3cret-value", true},
        {"both empty", "", "", true},
        {"first byte differs", "x3cret-value", "s3cret-value", false},
        {"last byte differs", "s3cret-valuf", "s3cret-value", false},
        {"one bit differs", "s3cret-valud", "s3cret-value", false},
        {"prefix of the secret", "s3cret", "s3cret-value", false},
        {"secret with more after it", "s3cret-value-and-more", "s3cret-value", false},
        {"empty against a secret", "", "s3cret-value", false},
        {"differs after a NUL", std::string("ab\0c", 4), std::string("ab\0d", 4), false},
        {"equal with a NUL", std::string("ab\0c", 4), std::string("ab\0c", 4), true},
    };
    for (const Case& c : cases) {
        // Each case is checked both ways round, so the verdict does not depend on which argument
        // holds the expected secret.
        EXPECT_EQ(same_secret(c.presented, c.expected), c.same) << c.name;
        EXPECT_EQ(same_secret(c.expected, c.presented), c.same) << c.name << " (swapped)";
    }
}

}  // namespace
}  // namespace zeq::hostbridge_sim
