// tls_selfsigned.cpp - `plc-host tls selfsigned DIR` (tls_selfsigned.h), with
// OpenSSL's own API: an EC P-256 key and an X.509 certificate it signs.
#include "tls_selfsigned.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace host {

namespace {

// Makes a fresh EC key and a certificate signed with that same key, and leaves them as key.pem and
// cert.pem in the directory given. run_tls_command reads the arguments, settles the host name,
// fills in the certificate, then has write_new store the key first and the certificate second. The
// signature comes after every field and extension, since it covers them all. If the certificate
// cannot be stored the new key is removed again, so a failed run leaves no key without its
// certificate.
constexpr long valid_days = 825;

// One deleter for three OpenSSL types: the overload is picked by pointer type, so every early
// return in run_tls_command frees what was made so far.
struct Freed {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};

int fail(const std::string &text) {
    std::fprintf(stderr, "plc-host: %s\n", text.c_str());
    return 1;
}

// Both issuer and subject in the context are `cert`, as it signs itself. The "hash" value of the
// subject key identifier is computed from the certificate's public key, so that key has to be set
// before this is called. X509_add_ext stores a copy, which is why `ext` is still freed here.
bool add_extension(X509 *cert, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Freed> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Created anew (never over an existing file) with `mode`, then written.
bool write_new(const std::filesystem::path &path, mode_t mode, const std::function<bool(FILE *)> &write,
               std::string &error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = path.string() + ": " + (errno == EEXIST ? "is there already (remove it to make a new pair)"
                                                        : std::string(std::strerror(errno)));
        return false;
    }
    FILE *f = ::fdopen(fd, "w");
    // fflush empties stdio's buffer into the descriptor before fsync pushes it to the disk; the
    // other way round, fsync would miss the buffered text.
    const bool ok = f && write(f) && std::fflush(f) == 0 && ::fsync(fd) == 0;
    if (f) std::fclose(f); else ::close(fd);
    if (!ok) {
        // Removes a file this call created itself: with O_EXCL an older file makes open fail, and
        // that path has returned above.
        std::filesystem::remove(path);
        error = path.string() + ": cannot write it";
    }
    return ok;
}

}  // namespace

int run_tls_command(int argc, char **argv) {
    const char *usage = "usage: plc-host tls selfsigned DIR [--name HOST]";
    // The comma operator prints the usage through fail, drops its 1 and returns 2, so a usage
    // error can be told from a failure while working.
    if (argc < 2 || std::string(argv[0]) != "selfsigned") return fail(usage), 2;
    const std::filesystem::path dir = argv[1];
    std::string name;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--name" && i + 1 < argc) name = argv[++i];
        else return fail(usage), 2;
    }
    if (name.empty()) {
        // The array starts zeroed and gethostname is given 255 of its 256 bytes, so a name cut
        // short still ends in a zero.
        char host[256] = {};
        name = ::gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "localhost";
    }
    // These characters have a meaning in the extension text built below: a comma in the name, for
    // instance, would start another entry.
    if (name.find_first_of(",:=\\ \t\r\n") != std::string::npos) return fail("--name: a plain host name"), 2;
    std::error_code ec;
    // An error is not reported here; without the directory, opening key.pem fails and gives the
    // message.
    std::filesystem::create_directories(dir, ec);

    std::unique_ptr<EVP_PKEY, Freed> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, Freed> cert(X509_new());
    if (!key || !cert) return fail("OpenSSL cannot make a key");
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;  // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // X.509 counts versions from 0, so 2 means version 3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // 825 * 86400 = 71,280,000 seconds, which fits even a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_days * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("plc-host"), -1, -1, 0);
    // Issuer equals subject in a self-signed certificate; the name is copied, so both entries must
    // be in it by now.
    X509_set_issuer_name(cert.get(), subject);
    std::string san = "DNS:" + name;
    if (name != "localhost") san += ",DNS:localhost";
    san += ",IP:127.0.0.1,IP:::1";
    // Its own trust anchor: clients are given this file as the CA (curl --cacert).
    if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !add_extension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(cert.get(), NID_subject_key_identifier, "hash") ||
        !add_extension(cert.get(), NID_subject_alt_name, san) || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return fail("OpenSSL cannot make the certificate");

    const std::filesystem::path key_file = dir / "key.pem", cert_file = dir / "cert.pem";
    std::string error;
    // The null cipher writes the key unencrypted, so mode 0600 is what keeps other users from
    // reading it.
    if (!write_new(key_file, 0600,
                   [&](FILE *f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
                   error))
        return fail(error);
    if (!write_new(cert_file, 0644, [&](FILE *f) { return PEM_write_X509(f, cert.get()) == 1; }, error)) {
        std::filesystem::remove(key_file);
        return fail(error);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert.get(), EVP_sha256(), digest, &length);
    std::string fingerprint;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for a colon, two digits and the closing zero; 32 digest bytes become 95 characters.
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
        fingerprint += hex;
    }
    std::printf("certificate: %s\nkey:         %s (mode 0600)\nfor:         %s\nSHA-256 fingerprint: %s\n",
                std::filesystem::absolute(cert_file, ec).c_str(), std::filesystem::absolute(key_file, ec).c_str(),
                san.c_str(), fingerprint.c_str());
    std::printf("serve it with: plc-host --web-tls-cert %s --web-tls-key %s ...\n", cert_file.c_str(), key_file.c_str());
    return 0;
}

}  // namespace host
