// audit_chain.cpp - the MAC chain and the key file of audit_chain.h.
#include "audit_chain.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace host::records {

namespace {

// Length-prefixed, so that no two different records encode alike.
void add_field(crypto_auth_hmacsha256_state &state, const std::string &field) {
    uint8_t length[8];
    uint64_t n = field.size();
    // The length goes in lowest byte first whatever the machine's byte order, so a trail verifies
    // on another CPU. The fields "ab", "c" and "a", "bc" join to the same text but differ in their
    // lengths.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(n >> (8 * i));
    crypto_auth_hmacsha256_update(&state, length, sizeof length);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(field.data()), field.size());
}

std::string hex(const uint8_t *bytes, std::size_t size) {
    // sodium_bin2hex also writes a terminating NUL, so 32 bytes need 65 characters here; pop_back
    // leaves the 64 digits.
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

bool parse_key(const std::string &text, AuditKey &key) {
    std::size_t size = 0;
    const char *end = nullptr;
    // Only the first line counts, so the newline that load_audit_key writes after the digits does
    // no harm.
    std::string trimmed = text.substr(0, text.find_first_of("\r\n"));
    if (sodium_hex2bin(key.data(), key.size(), trimmed.data(), trimmed.size(), nullptr, &size, &end) != 0)
        return false;
    // Given an end pointer, sodium_hex2bin stops at a non-hex character without failing, so both
    // checks are needed: the size refuses a short key, the end refuses trailing text.
    return size == key.size() && end == trimmed.data() + trimmed.size();
}

bool read_text(const std::string &path, std::string &text, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The mode is taken from the open descriptor, so it belongs to the very file read below. Mode
    // 0640 gives 040 under the mask and is refused; 0600 gives 0.
    if (fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = path + ": the audit key is readable or writable by others (chmod 600 it)";
        return false;
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

bool read_key(const std::string &path, AuditKey &key, std::string &error) {
    std::string text;
    if (!read_text(path, text, error)) return false;
    if (parse_key(text, key)) return true;
    error = path + ": not a key of 64 hex digits";
    return false;
}

}  // namespace

std::string chain_start() { return std::string(64, '0'); }

std::string record_mac(const AuditKey &key, int64_t seq, const AuditEvent &e, const std::string &prev_mac) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    // This order is part of the stored format: moving, adding or leaving out a field makes every
    // MAC already in a database fail to verify.
    for (const std::string *field : {&e.front_end, &e.who, &e.action, &e.variable, &e.old_value, &e.new_value,
                                     &e.result, &prev_mac})
        add_field(state, *field);
    add_field(state, std::to_string(seq));
    add_field(state, std::to_string(e.time_ms));
    uint8_t mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    return hex(mac, sizeof mac);
}

bool load_audit_key(const std::string &path, bool create, AuditKey &key, std::string &error) {
    // sodium_init returns 1 when it has already run, so only a negative value is a failure.
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    if (const char *credentials = std::getenv("CREDENTIALS_DIRECTORY")) {
        const std::string credential = std::string(credentials) + "/audit.key";
        // A credential that exists decides the outcome: if it cannot be read or parsed, the call
        // fails instead of falling back to `path`.
        if (std::filesystem::exists(credential)) return read_key(credential, key, error);
    }
    if (std::filesystem::exists(path)) return read_key(path, key, error);
    if (!create) {
        error = path + ": no audit key (plc-host makes it at its first run with the audit trail)";
        return false;
    }
    randombytes_buf(key.data(), key.size());
    const std::string line = hex(key.data(), key.size()) + "\n";
    // O_EXCL makes this fail if the file has appeared since the check above, so an existing key is
    // not overwritten and its records stay verifiable.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // fsync puts the key on disk before a record can depend on it.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    // close may change errno, so it is kept for the message below.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        // A partly written key left behind would be found by the next run and refused by read_key.
        std::filesystem::remove(path);
        error = path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

}  // namespace host::records
