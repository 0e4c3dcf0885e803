/*
 * Computes HMAC-SHA256 with OpenSSL's one-shot HMAC() call, writing the digest straight into the
 * caller's array.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "relay_token/hmac_sha256.h"

namespace zeq::relay {

bool hmac_sha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, HmacSha256Digest& out) {
    // HMAC() takes the key length as an int, so a longer key is refused instead of being cast
    // down.
    if (key_size > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    // HMAC() wants a non-null key pointer even for an empty key.
    static const uint8_t kNoKey = 0;
    unsigned int length = 0;
    const unsigned char* digest = HMAC(EVP_sha256(), key_size == 0 ? &kNoKey : key, static_cast<int>(key_size),
                                       size == 0 ? &kNoKey : data, size, out.data(), &length);
    // Success needs both a non-null result and exactly 32 bytes written.
    return digest != nullptr && length == out.size();
}

}  // namespace zeq::relay
