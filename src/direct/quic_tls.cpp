#include "direct/quic_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "direct/quic_library.hpp"

namespace halvern {

namespace {

// TLS 1.3 only, AEADs QUIC defines, no middlebox compatibility mode (QUIC
// forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* c) const { quic::gnutls_certificate_free_credentials(c); }
};

// A server offers only its own protocols, so a selection exists exactly when
// the client offered one of them; without it the handshake fails with the
// no_application_protocol alert.
int requireAlpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  if (quic::gnutls_alpn_get_selected_protocol(session, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

int verifyServerCertificates(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(quic::gnutls_session_get_ptr(session));
  auto* observer = static_cast<QuicTlsObserver*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* list = quic::gnutls_certificate_get_peers(session, &count);
  std::vector<std::string> certificates;
  for (unsigned i = 0; list && i < count; ++i) {
    certificates.emplace_back(reinterpret_cast<const char*>(list[i].data), list[i].size);
  }
  return observer->checkPeerCertificates(certificates) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

Error setAlpn(gnutls_session_t session, const std::vector<std::string>& alpn, unsigned flags) {
  std::vector<gnutls_datum_t> list;
  for (const auto& p : alpn) {
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), unsigned(p.size())});
  }
  int rv = quic::gnutls_alpn_set_protocols(session, list.data(), unsigned(list.size()), flags);
  return rv == 0 ? Error{} : gnutlsError("set alpn", rv);
}

// A TLS 1.3 session set up for QUIC with the given credentials and mandatory
// ALPN; `configure` is ngtcp2's server or client set-up.
Result<gnutls_session_t> newQuicSession(unsigned flags, int (*configure)(gnutls_session_t),
                                        gnutls_certificate_credentials_t credentials,
                                        const std::vector<std::string>& alpn) {
  gnutls_session_t session = nullptr;
  int rv = quic::gnutls_init(&session, flags);
  if (rv != 0) return gnutlsError("tls init", rv);
  Error error;
  if ((rv = quic::gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) {
    error = gnutlsError("tls priority", rv);
  } else if (configure(session) != 0) {
    error = makeError("configure quic tls session");
  } else if ((rv = quic::gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials)) != 0) {
    error = gnutlsError("tls credentials", rv);
  } else {
    error = setAlpn(session, alpn, GNUTLS_ALPN_MANDATORY);
  }
  if (error) {
    quic::gnutls_deinit(session);
    return error;
  }
  return session;
}

}  // namespace

Error gnutlsError(std::string_view what, int code) {
  return makeError(std::string(what) + ": " + quic::gnutls_strerror(code));
}

Result<QuicServerTLS> quicServerTLSFromPEM(std::string_view certificateChainPEM, std::string_view keyPEM,
                                           std::vector<std::string> alpn) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = quic::gnutls_certificate_allocate_credentials(&raw);
  if (rv != 0) return gnutlsError("allocate credentials", rv);
  std::shared_ptr<gnutls_certificate_credentials_st> credentials(raw, CredentialsDeleter{});
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(certificateChainPEM.data())),
                      unsigned(certificateChainPEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPEM.data())), unsigned(keyPEM.size())};
  rv = quic::gnutls_certificate_set_x509_key_mem(raw, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return gnutlsError("load key pair", rv);
  return QuicServerTLS{std::move(credentials), std::move(alpn)};
}

Result<GnutlsSession> newQuicServerSession(const QuicServerTLS& tls, ngtcp2_crypto_conn_ref* ref) {
  auto session = newQuicSession(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA,
                                quic::ngtcp2_crypto_gnutls_configure_server_session, tls.credentials.get(), tls.alpn);
  if (!session) return session.error();
  quic::gnutls_handshake_set_hook_function(*session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, requireAlpn);
  quic::gnutls_session_set_ptr(*session, ref);
  return *session;
}

Result<GnutlsSession> newQuicClientSession(const QuicClientTLS& tls, ngtcp2_crypto_conn_ref* ref,
                                           std::shared_ptr<gnutls_certificate_credentials_st>& credentials) {
  gnutls_certificate_credentials_t raw = nullptr;
  int rv = quic::gnutls_certificate_allocate_credentials(&raw);
  if (rv != 0) return gnutlsError("allocate credentials", rv);
  credentials.reset(raw, CredentialsDeleter{});
  quic::gnutls_certificate_set_verify_function(raw, verifyServerCertificates);
  auto session = newQuicSession(GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA,
                                quic::ngtcp2_crypto_gnutls_configure_client_session, raw, tls.alpn);
  if (!session) return session.error();
  quic::gnutls_session_set_ptr(*session, ref);
  return *session;
}

std::string selectedAlpn(GnutlsSession session) {
  gnutls_datum_t selected{};
  if (!session || quic::gnutls_alpn_get_selected_protocol(session, &selected) != 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

Result<std::string> exportKeyingMaterial(GnutlsSession session, std::string_view label, std::string_view context,
                                         size_t length) {
  if (!session) return makeError("tls session unavailable");
  std::string out(length, '\0');
  int rv =
      quic::gnutls_prf_rfc5705(session, label.size(), label.data(), context.size(), context.data(), length, out.data());
  if (rv != 0) return gnutlsError("export keying material", rv);
  return out;
}

}  // namespace halvern
