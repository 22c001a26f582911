#pragma once
// TLS 1.3 for QUIC connections (GnuTLS through ngtcp2's crypto backend): the
// server's certificate and accepted ALPN protocols, the client's offered ALPN
// protocols and its own check of the server's certificates.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct gnutls_certificate_credentials_st;
struct gnutls_session_int;
struct ngtcp2_crypto_conn_ref;

namespace halvern {

using GnutlsSession = gnutls_session_int*;

struct QuicServerTLS {
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  // The only protocols a client may select; a client offering none of them
  // is refused during the handshake.
  std::vector<std::string> alpn;
};

struct QuicClientTLS {
  std::vector<std::string> alpn;
  // Checks the certificates the server presented (DER, leaf first) in place
  // of chain and name verification. An error fails the handshake and is what
  // the dial returns.
  std::function<Error(const std::vector<std::string>& certificates)> verifyPeer;
};

// A server configuration from a PEM certificate chain (leaf first) and key.
Result<QuicServerTLS> quicServerTLSFromPEM(std::string_view certificateChainPEM, std::string_view keyPEM,
                                           std::vector<std::string> alpn);

// What a client session asks of the connection that owns it. The
// `user_data` of the session's ngtcp2_crypto_conn_ref points to one.
class QuicTlsObserver {
 public:
  virtual ~QuicTlsObserver() = default;
  // The server's certificates (DER, leaf first); false fails the handshake.
  virtual bool checkPeerCertificates(const std::vector<std::string>& certificates) = 0;
};

// Sessions for one connection, wired to ngtcp2 through `ref` (which must
// outlive the session). The caller frees them with gnutls_deinit.
Result<GnutlsSession> newQuicServerSession(const QuicServerTLS& tls, ngtcp2_crypto_conn_ref* ref);
Result<GnutlsSession> newQuicClientSession(const QuicClientTLS& tls, ngtcp2_crypto_conn_ref* ref,
                                           std::shared_ptr<gnutls_certificate_credentials_st>& credentials);

// The protocol the handshake selected, empty when none.
std::string selectedAlpn(GnutlsSession session);

// RFC 8446 exporter of the session's keying material.
Result<std::string> exportKeyingMaterial(GnutlsSession session, std::string_view label, std::string_view context,
                                         size_t length);

// Error text of a GnuTLS return code.
Error gnutlsError(std::string_view what, int code);

}  // namespace halvern
