// web_digest_sodium.cpp - the digests from libsodium.
#include "web_digest.h"

#include <sodium.h>

namespace host::web {

// Computes both digests in one call each; the library writes its full output without being told a
// length, so Digest must be exactly that size.
static_assert(crypto_hash_sha256_BYTES == 32 && crypto_auth_hmacsha256_BYTES == 32);

Digest sha256(std::string_view data) {
    Digest out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return out;
}

Digest hmac_sha256(const Digest &key, std::string_view message) {
    Digest out{};
    // No key length is passed: the library reads 32 bytes, which Digest holds.
    crypto_auth_hmacsha256(out.data(), reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                           key.data());
    return out;
}

}  // namespace host::web
