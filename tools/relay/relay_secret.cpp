/*
 * Loads the token secret, preferring the --secret-file path over the ZEQ_RELAY_SECRET variable. It
 * then applies the same non-empty, minimum and maximum length rules to whichever source was used.
 * Every failure leaves `secret` empty and puts a message without the secret in `error`.
 */
#include "relay/relay_secret.h"

#include <cstdlib>
#include <fstream>

namespace zeq::relay {
namespace {

bool read_secret_file(const std::string& path, std::string& secret, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the secret file " + path;
        return false;
    }
    // One byte more than allowed tells a file that is too long.
    std::string text(kRelaySecretMaxBytes + 3, '\0');
    // Reads at most 4099 bytes. A secret of exactly 4096 bytes followed by "\r\n" still fits, and
    // anything longer leaves more than 4096 after trimming.
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    // Only trailing CR and LF are removed; line breaks or null bytes inside the secret stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.size() > kRelaySecretMaxBytes) {
        error = "the secret in " + path + " is longer than 4096 bytes";
        return false;
    }
    secret = std::move(text);
    return true;
}

}  // namespace

bool load_relay_secret(const std::string& secret_file, std::string& secret, std::string& error) {
    secret.clear();
    if (!secret_file.empty()) {
        if (!read_secret_file(secret_file, secret, error)) {
            return false;
        }
    } else if (const char* value = std::getenv(kRelaySecretVariable)) {
        secret = value;
        if (secret.size() > kRelaySecretMaxBytes) {
            secret.clear();
            error = std::string(kRelaySecretVariable) + " is longer than 4096 bytes";
            return false;
        }
    }
    if (secret.empty()) {
        error = std::string("no token secret: set ") + kRelaySecretVariable + " or pass --secret-file PATH";
        return false;
    }
    if (secret.size() < kRelaySecretMinBytes) {
        secret.clear();
        error = "the token secret must be at least 16 bytes long";
        return false;
    }
    return true;
}

}  // namespace zeq::relay
