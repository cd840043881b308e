// web_tls.cpp - the server's TLS context (web_tls.h).
#include "web_tls.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace host::web {

namespace ssl = boost::asio::ssl;

namespace {

// Builds the server's context in a fixed order: the key file's mode, the certificate chain, the
// key, then whether the two match. A failed step fills error with the option and file concerned
// and returns null, so a caller gets a context only when all of them passed. The reason comes from
// OpenSSL's per-thread error queue: the oldest entry is taken and the rest cleared, so they cannot
// show up in a later message.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "not a PEM file OpenSSL can use";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_context(const std::string &cert_file, const std::string &key_file,
                                               std::string &error) {
    // A private key that others may read is no longer private.
    struct stat st {};
    if (::stat(key_file.c_str(), &st) != 0) {
        error = "--web-tls-key " + key_file + ": cannot read it";
        return nullptr;
    }
    // Mode 0640 is refused, 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        error = "--web-tls-key " + key_file + ": group or others may read or write it (chmod 600 it)";
        return nullptr;
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX *native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // The oldest entry is the one reported, so a leftover of earlier calls would pose as the
    // certificate's error.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
        error = "--web-tls-cert " + cert_file + ": " + openssl_error();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "--web-tls-key " + key_file + ": " + openssl_error();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        error = "--web-tls-key " + key_file + ": not the key of the certificate " + cert_file;
        ERR_clear_error();
        return nullptr;
    }
    return context;
}

}  // namespace host::web
