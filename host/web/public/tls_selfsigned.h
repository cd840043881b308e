// tls_selfsigned.h - `plc-host tls selfsigned DIR`: a self-signed certificate
// and its key for the web's HTTPS on a first install.
#pragma once

namespace host {

// argv after "tls": "selfsigned DIR [--name HOST]". Writes DIR/cert.pem and
// DIR/key.pem (mode 0600), prints their paths and the certificate's SHA-256
// fingerprint; exit status.
int run_tls_command(int argc, char **argv);

}  // namespace host
