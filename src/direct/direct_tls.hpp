#pragma once
// The TLS pieces of the direct protocol: the server's throw-away certificate
// and its SPKI pin, the client's pinned check, and the proof that binds a
// connect attempt's secret to one TLS session.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "direct/quic_tls.hpp"

namespace halvern {

class QuicConnection;

// The ALPN protocol of direct connections.
inline constexpr std::string_view kDirectProtocol = "halvern-private/2";
// Why the pinned check refused the server's certificates.
inline constexpr const char* kDirectPinMismatch = "direct peer SPKI pin mismatch";
inline constexpr const char* kDirectInvalidChain = "direct peer sent an invalid certificate chain";
// Exporter label of the proof; both sides use the same text.
inline constexpr std::string_view kDirectExporterLabel = "EXPORTER-halvern-private/2";

// What a connecting side needs to dial a direct server; published with the
// service registration as {"protocol": ..., "spki_sha256": ...}.
struct DirectPeer {
  std::string Protocol;
  std::string SPKISHA256;

  static Error decode(const boost::json::value& value, DirectPeer& out);
};

struct DirectServerTLS {
  QuicServerTLS tls;
  std::string protocol;  // "halvern-private/2"
  std::string pin;       // SPKI pin of the certificate
  std::string certificatePEM;
  std::string keyPEM;  // PKCS #1 ("RSA PRIVATE KEY")
};

// A fresh RSA-2048 key and a self-signed certificate (common name "Halvern
// Private", valid from an hour ago for a day, server authentication), the
// TLS 1.3 configuration that presents it, and its pin.
Result<DirectServerTLS> generateQUICServerTLS();

// SHA-256 of the certificate's DER SubjectPublicKeyInfo, in base64url without
// padding (43 characters).
Result<std::string> spkiPin(std::string_view certificateDER);

// The client's TLS: ALPN "halvern-private/2" and, instead of chain and name
// checks, exactly one certificate whose SPKI matches the pin.
Result<QuicClientTLS> pinnedDirectTLS(std::string_view pin);

// The dial of a pinned client failed because the peer's certificate is not
// the pinned one: "direct peer SPKI pin mismatch", or "direct peer sent an
// invalid certificate chain" where it sent other than one certificate.
class PinRefusedError : public TextError {
 public:
  using TextError::TextError;
};

// 32 bytes of keying material of the connection's TLS session, with the
// context attempt ID, a zero byte, service ID.
Result<std::string> directExporter(const QuicConnection& connection, std::string_view attemptID,
                                   std::string_view serviceID);

// HMAC-SHA256 keyed with the secret over EKM, attempt ID and service ID (32
// raw bytes; the handshake carries it in base64url without padding).
std::string directProof(std::string_view secret, std::string_view ekm, std::string_view attemptID,
                        std::string_view serviceID);

}  // namespace halvern
