#include "direct/direct_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "direct/quic_library.hpp"

namespace halvern {
namespace {

TEST(DirectTLSTest, GeneratedCertificateHasTheDescribedShape) {
  auto tls = generateQUICServerTLS();
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->protocol, "halvern-private/2");
  EXPECT_EQ(tls->pin.size(), 43u);
  EXPECT_NE(tls->keyPEM.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(quic::gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(tls->certificatePEM.data()),
                     unsigned(tls->certificatePEM.size())};
  ASSERT_EQ(quic::gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM), 0);
  char dn[256];
  size_t dnSize = sizeof dn;
  ASSERT_EQ(quic::gnutls_x509_crt_get_dn(crt, dn, &dnSize), 0);
  EXPECT_STREQ(dn, "CN=Halvern Private");
  dnSize = sizeof dn;
  ASSERT_EQ(quic::gnutls_x509_crt_get_issuer_dn(crt, dn, &dnSize), 0);
  EXPECT_STREQ(dn, "CN=Halvern Private");
  unsigned bits = 0;
  EXPECT_EQ(quic::gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_RSA);
  EXPECT_EQ(bits, 2048u);
  time_t now = time(nullptr);
  EXPECT_NEAR(double(quic::gnutls_x509_crt_get_activation_time(crt)), double(now - 3600), 5);
  EXPECT_NEAR(double(quic::gnutls_x509_crt_get_expiration_time(crt)), double(now + 24 * 3600), 5);
  unsigned usage = 0, critical = 0;
  ASSERT_GE(quic::gnutls_x509_crt_get_key_usage(crt, &usage, &critical), 0);
  EXPECT_EQ(usage, unsigned(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT));
  char oid[128];
  size_t oidSize = sizeof oid;
  ASSERT_EQ(quic::gnutls_x509_crt_get_key_purpose_oid(crt, 0, oid, &oidSize, nullptr), 0);
  EXPECT_STREQ(oid, GNUTLS_KP_TLS_WWW_SERVER);
  unsigned ca = 0;
  EXPECT_EQ(quic::gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, nullptr),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  // Serial: the creation time in nanoseconds.
  unsigned char serial[32];
  size_t serialSize = sizeof serial;
  ASSERT_EQ(quic::gnutls_x509_crt_get_serial(crt, serial, &serialSize), 0);
  uint64_t value = 0;
  for (size_t i = 0; i < serialSize; ++i) value = value << 8 | serial[i];
  EXPECT_NEAR(double(value) / 1e9, double(now), 5);

  // The pin is the hash of the DER SubjectPublicKeyInfo.
  gnutls_datum_t der{};
  ASSERT_EQ(quic::gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
  auto pin = spkiPin(std::string_view(reinterpret_cast<const char*>(der.data), der.size));
  freeGnutlsMemory(der.data);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, tls->pin);
  unsigned char keyId[32];
  size_t keyIdSize = sizeof keyId;
  ASSERT_EQ(quic::gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, keyId, &keyIdSize), 0);
  EXPECT_EQ(base64URLEncode(std::string_view(reinterpret_cast<const char*>(keyId), keyIdSize)), tls->pin);
  quic::gnutls_x509_crt_deinit(crt);

  auto again = generateQUICServerTLS();
  ASSERT_TRUE(again);
  EXPECT_NE(again->pin, tls->pin);
}

TEST(DirectTLSTest, MalformedPinsAreRefused) {
  std::string good = base64URLEncode(std::string(32, '\x7f'));
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(pinnedDirectTLS(good));
  const std::string bad[] = {good.substr(0, 42), good + "A", good + "=", "", "not base64!"};
  for (const auto& pin : bad) {
    auto tls = pinnedDirectTLS(pin);
    ASSERT_FALSE(tls) << pin;
    EXPECT_EQ(tls.error().message(), "invalid direct peer SPKI pin");
  }
}

TEST(DirectTLSTest, PinnedCheckRefusesWhatIsNotExactlyThePinnedCertificate) {
  auto tls = generateQUICServerTLS();
  ASSERT_TRUE(tls);
  auto client = pinnedDirectTLS(tls->pin);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->alpn, std::vector<std::string>{"halvern-private/2"});
  EXPECT_EQ(client->verifyPeer({}).message(), "direct peer sent an invalid certificate chain");
  EXPECT_FALSE(client->verifyPeer({"garbage"}).message().empty());
}

TEST(DirectTLSTest, ProofIsHmacOverEkmAndIds) {
  std::string ekm(32, '\x01');
  EXPECT_EQ(directProof("s3cret", ekm, "att", "svc"), hmacSHA256("s3cret", ekm + "attsvc"));
  EXPECT_EQ(directProof("s3cret", ekm, "att", "svc").size(), 32u);
}

}  // namespace
}  // namespace halvern
