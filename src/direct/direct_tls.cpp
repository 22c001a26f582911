/*
 * Builds the self-signed certificate of a direct QUIC server and the client check that accepts it
 * by a pin, the base64url SHA-256 of its public key info. Server and client both compute the pin
 * through pinOf(), so the two forms agree. Once connected, directExporter() derives 32 bytes from
 * the TLS session, and directProof() can sign them together with both IDs under a secret. The
 * server and client setups load the QUIC library before anything else.
 */
#include "direct/direct_tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <chrono>
#include <memory>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "direct/quic_connection.hpp"
#include "direct/quic_library.hpp"

namespace halvern {

namespace {

// Only a label in the certificate: the client check below compares the pin and does not look at
// the name.
constexpr std::string_view kCommonName = "Halvern Private";
constexpr unsigned kKeyBits = 2048;

// Frees a GnuTLS handle at the end of the scope, on early error returns too; a handle still null
// is left alone. Copying one would free the handle twice, so keep them as locals.
template <class T, auto Free>
struct Owned {
  T value = nullptr;
  ~Owned() {
    if (value) Free(value);
  }
};

using OwnedCert = Owned<gnutls_x509_crt_t, quic::gnutls_x509_crt_deinit>;
using OwnedKey = Owned<gnutls_x509_privkey_t, quic::gnutls_x509_privkey_deinit>;
using OwnedPubkey = Owned<gnutls_pubkey_t, quic::gnutls_pubkey_deinit>;

// Copies by length, since DER may contain zero bytes, then frees the GnuTLS buffer. The pointer is
// cleared so the same datum can be filled again, as the PEM exports do.
std::string takeDatum(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  freeGnutlsMemory(datum.data);
  datum.data = nullptr;
  return text;
}

// The hash covers the key info and not the certificate, so a new certificate for the same key
// keeps its pin. `rv` holds the first failure, and the steps after it are skipped.
Result<std::string> pinOf(gnutls_x509_crt_t certificate) {
  OwnedPubkey pubkey;
  int rv = quic::gnutls_pubkey_init(&pubkey.value);
  if (rv == 0) rv = quic::gnutls_pubkey_import_x509(pubkey.value, certificate, 0);
  gnutls_datum_t spki{};
  if (rv == 0) rv = quic::gnutls_pubkey_export2(pubkey.value, GNUTLS_X509_FMT_DER, &spki);
  if (rv != 0) return gnutlsError("export public key", rv);
  return base64URLEncode(sha256(takeDatum(spki)));
}

}  // namespace

Error DirectPeer::decode(const boost::json::value& value, DirectPeer& out) {
  JsonFields fields(value, "directPeer");
  fields.read("protocol", out.Protocol).read("spki_sha256", out.SPKISHA256);
  return fields.error();
}

Result<DirectServerTLS> generateQUICServerTLS() {
  // Where the direct server starts: without the QUIC stack it does not.
  if (Error err = loadQuicLibrary()) return err;
  OwnedKey key;
  int rv = quic::gnutls_x509_privkey_init(&key.value);
  // Each call makes a new key, and so a new pin: a peer holding the pin of an earlier call will
  // refuse this certificate.
  if (rv == 0) rv = quic::gnutls_x509_privkey_generate(key.value, GNUTLS_PK_RSA, kKeyBits, 0);
  if (rv != 0) return gnutlsError("generate rsa key", rv);

  OwnedCert cert;
  if ((rv = quic::gnutls_x509_crt_init(&cert.value)) != 0) return gnutlsError("certificate", rv);
  auto now = std::chrono::system_clock::now();
  // The serial is the time in nanoseconds, written highest byte first: i = 0 shifts by 56, i = 7
  // by 0. Present-day values stay below 2^63, so the top bit is clear and the number reads as
  // positive.
  uint64_t serial = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  unsigned char serialBytes[8];
  for (int i = 0; i < 8; ++i) serialBytes[i] = static_cast<unsigned char>(serial >> (56 - 8 * i));
  time_t seconds = std::chrono::system_clock::to_time_t(now);
  // A braced list is evaluated in order, and signing comes last because the signature covers the
  // fields set before it. Every step runs even after a failure; the loop below then reports the
  // first one. Validity starts an hour back, which tolerates a peer whose clock is slow, and ends
  // after 24 hours.
  const int steps[] = {
      quic::gnutls_x509_crt_set_version(cert.value, 3),
      quic::gnutls_x509_crt_set_serial(cert.value, serialBytes, sizeof serialBytes),
      quic::gnutls_x509_crt_set_dn_by_oid(cert.value, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName.data(),
                                          unsigned(kCommonName.size())),
      quic::gnutls_x509_crt_set_activation_time(cert.value, seconds - 3600),
      quic::gnutls_x509_crt_set_expiration_time(cert.value, seconds + 24 * 3600),
      quic::gnutls_x509_crt_set_key(cert.value, key.value),
      quic::gnutls_x509_crt_set_key_usage(cert.value, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
      quic::gnutls_x509_crt_set_key_purpose_oid(cert.value, GNUTLS_KP_TLS_WWW_SERVER, 0),
      quic::gnutls_x509_crt_sign2(cert.value, cert.value, key.value, GNUTLS_DIG_SHA256, 0),
  };
  for (int step : steps) {
    if (step < 0) return gnutlsError("build certificate", step);
  }

  gnutls_datum_t pem{};
  if ((rv = quic::gnutls_x509_crt_export2(cert.value, GNUTLS_X509_FMT_PEM, &pem)) != 0)
    return gnutlsError("export", rv);
  std::string certificatePEM = takeDatum(pem);
  if ((rv = quic::gnutls_x509_privkey_export2(key.value, GNUTLS_X509_FMT_PEM, &pem)) != 0)
    return gnutlsError("export", rv);
  std::string keyPEM = takeDatum(pem);

  // Taken from the certificate just signed, so the pin, the PEM texts and the TLS settings
  // returned together describe one key.
  auto pin = pinOf(cert.value);
  if (!pin) return pin.error();
  auto tls = quicServerTLSFromPEM(certificatePEM, keyPEM, {std::string(kDirectProtocol)});
  if (!tls) return tls.error();
  return DirectServerTLS{std::move(*tls), std::string(kDirectProtocol), std::move(*pin), std::move(certificatePEM),
                         std::move(keyPEM)};
}

Result<std::string> spkiPin(std::string_view certificateDER) {
  OwnedCert cert;
  int rv = quic::gnutls_x509_crt_init(&cert.value);
  // The datum type wants a non-const pointer, hence the cast; the import only reads the bytes.
  gnutls_datum_t der{reinterpret_cast<unsigned char*>(const_cast<char*>(certificateDER.data())),
                     unsigned(certificateDER.size())};
  if (rv == 0) rv = quic::gnutls_x509_crt_import(cert.value, &der, GNUTLS_X509_FMT_DER);
  if (rv != 0) return gnutlsError("parse certificate", rv);
  return pinOf(cert.value);
}

Result<QuicClientTLS> pinnedDirectTLS(std::string_view pin) {
  // Where a direct try starts: without the QUIC stack it fails like any
  // other direct try, and the relay carries the connection.
  if (Error err = loadQuicLibrary()) return err;
  auto decoded = base64URLDecode(pin);
  // 32 bytes is the length of a SHA-256 hash. A malformed pin fails here, before a connection is
  // tried, and not as a mismatch during the handshake.
  if (!decoded || decoded->size() != 32) return makeError("invalid direct peer SPKI pin");
  std::string want = *decoded;
  QuicClientTLS tls;
  tls.alpn = {std::string(kDirectProtocol)};
  // Holds its own copy of the decoded pin, as the check runs after this function has returned.
  tls.verifyPeer = [want](const std::vector<std::string>& certificates) -> Error {
    // A self-signed certificate comes alone, so an empty list or one with two or more is refused
    // before parsing.
    if (certificates.size() != 1) {
      return Error(std::make_shared<PinRefusedError>(kDirectInvalidChain));
    }
    auto got = spkiPin(certificates.front());
    // A certificate that cannot be parsed returns the parse error, which is not a PinRefusedError.
    if (!got) return got.error();
    auto gotBytes = base64URLDecode(*got);
    // Compares decoded bytes, in a time that does not show how many of them matched.
    if (!gotBytes || !constantTimeEquals(*gotBytes, want)) {
      return Error(std::make_shared<PinRefusedError>(kDirectPinMismatch));
    }
    return {};
  };
  return tls;
}

Result<std::string> directExporter(const QuicConnection& connection, std::string_view attemptID,
                                   std::string_view serviceID) {
  std::string context(attemptID);
  // The zero byte marks where the first ID ends: "ab" with "c" and "a" with "bc" give different
  // contexts. Both ends must build the same bytes, or their exported keys differ.
  context.push_back('\0');
  context.append(serviceID);
  return connection.exportKeyingMaterial(kDirectExporterLabel, context, 32);
}

std::string directProof(std::string_view secret, std::string_view ekm, std::string_view attemptID,
                        std::string_view serviceID) {
  // The order is part of the protocol, as another order gives another HMAC. With `ekm` from
  // directExporter(), the proof is tied to one TLS session and does not match on a different
  // connection.
  std::string message(ekm);
  message.append(attemptID);
  message.append(serviceID);
  return hmacSHA256(secret, message);
}

}  // namespace halvern
