#pragma once
// The system's trust store for client TLS.
#include <openssl/ssl.h>

#include <string>

namespace halvern {

// Adds the system's trusted certificates to ctx. Parsing the whole CA bundle
// costs tens of milliseconds at every start, so when the environment names
// neither a bundle nor a directory (SSL_CERT_FILE, SSL_CERT_DIR) and the
// hashed certificate directory holds certificates, only that directory is
// used: a handshake reads from it the issuers it asks for. Otherwise
// OpenSSL's defaults apply as they are. hashedDirectory is OpenSSL's default
// directory unless given.
void useSystemTrust(SSL_CTX* ctx, const std::string& hashedDirectory = {});

}  // namespace halvern
