// web_digest_win32.cpp - the digests from Windows' CNG (bcrypt.dll).
#include "web_digest.h"

#include <windows.h>
#include <bcrypt.h>

namespace host::web {

namespace {

// One hash (or HMAC, with a key) over `data`; the provider handles are
// BCRYPT_*_ALG_HANDLEs, which may be used from any thread at once.
Digest digest(BCRYPT_ALG_HANDLE algorithm, const Digest *key, std::string_view data) {
    Digest out{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    PUCHAR secret = key ? const_cast<PUCHAR>(key->data()) : nullptr;
    if (BCryptCreateHash(algorithm, &hash, nullptr, 0, secret, key ? static_cast<ULONG>(key->size()) : 0, 0) != 0)
        return out;  // all zeros: a cookie made with it matches none
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(data.data())), static_cast<ULONG>(data.size()), 0);
    BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
    BCryptDestroyHash(hash);
    return out;
}

BCRYPT_ALG_HANDLE provider(bool hmac) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    return handle;
}

}  // namespace

Digest sha256(std::string_view data) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(false);
    return digest(algorithm, nullptr, data);
}

Digest hmac_sha256(const Digest &key, std::string_view message) {
    static const BCRYPT_ALG_HANDLE algorithm = provider(true);
    return digest(algorithm, &key, message);
}

}  // namespace host::web
