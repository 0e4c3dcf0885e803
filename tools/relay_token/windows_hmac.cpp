/*
 * Computes HMAC-SHA256 with Windows CNG. It opens an HMAC-capable SHA-256 provider, creates a
 * keyed hash, feeds it the data and finishes into the caller's digest. HashHandles releases
 * whatever was opened on every return path, the hash before the provider.
 */
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "relay_token/hmac_sha256.h"

namespace zeq::relay {
namespace {

// NTSTATUS values at or above zero mean success or an informational status.
bool succeeded(NTSTATUS status) { return status >= 0; }

// Owns the CNG handles of one computation.
class HashHandles {
public:
    ~HashHandles() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

}  // namespace

bool hmac_sha256(const uint8_t* key, size_t key_size, const uint8_t* data, size_t size, HmacSha256Digest& out) {
    // CNG takes ULONG lengths, so a larger key or message is refused instead of truncated.
    if (key_size > ULONG_MAX || size > ULONG_MAX) {
        return false;
    }
    HashHandles handles;
    if (!succeeded(BCryptOpenAlgorithmProvider(&handles.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
        return false;
    }
    // CNG copies the key; the object buffer is its own when none is given.
    if (!succeeded(BCryptCreateHash(handles.algorithm, &handles.hash, nullptr, 0, const_cast<PUCHAR>(key),
                                    static_cast<ULONG>(key_size), 0))) {
        return false;
    }
    // For empty data the hashing call is skipped, and finishing still gives the HMAC of the empty
    // message.
    if (size > 0 && !succeeded(BCryptHashData(handles.hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0))) {
        return false;
    }
    return succeeded(BCryptFinishHash(handles.hash, out.data(), static_cast<ULONG>(out.size()), 0));
}

}  // namespace zeq::relay
