// web_tls.h - HTTPS for the web front end: the server's TLS context (OpenSSL
// through Boost.Asio's ssl::context), and a self-signed certificate for a
// first install.
//
// Only TLS 1.2 and 1.3 are spoken; the certificate file may hold its chain.
// Any thread; the context is built once before the server starts and is
// read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace host::web {

// The context for `cert_file` (PEM, chain included) and `key_file` (PEM);
// null with `error` set ("--web-tls-key FILE: ...") when either cannot be
// used or they do not belong together.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string &cert_file, const std::string &key_file,
                                                            std::string &error);

}  // namespace host::web
