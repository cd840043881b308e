// web_digest.h - SHA-256 and HMAC-SHA-256 for the session cookie, from the
// platform's crypto library: libsodium on Linux (web_digest_sodium.cpp),
// Windows' CNG (bcrypt) in plc-host.exe (web_digest_win32.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace host::web {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(const Digest &key, std::string_view message);

}  // namespace host::web
