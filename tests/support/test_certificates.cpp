/*
 * Builds a two-step certificate chain in memory with OpenSSL and returns it as PEM text.
 * makeTestCertificates creates both keys, then calls makeCertificate for the authority first,
 * because the server certificate takes its issuer name, key identifier and signature from it. If a
 * key or certificate cannot be made, all the returned texts are empty.
 */
#include "support/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace halvern::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives values such as "hash" and "keyid" the certificates they are computed from.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not that worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key named commonName; self-signed when issuer is null.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                        bool authority) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return cert;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name has to be set before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Clients match the host against the alternative names, and a connection to a numeric address
    // needs the IP entry.
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field set above. On failure the caller
  // gets a null pointer.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) cert.reset();
  return cert;
}

// Writes the certificate when there is one, otherwise the private key, unencrypted.
std::string pem(X509* cert, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  bool ok = cert ? PEM_write_bio_X509(bio.get(), cert) == 1
                 : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return {};
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and have no terminating NUL, so they are copied by size before it
  // is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates makeTestCertificates() {
  KeyPtr caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!caKey || !serverKey) return {};
  CertPtr ca = makeCertificate(caKey.get(), "Halvern Test CA", 1, nullptr, nullptr, true);
  if (!ca) return {};
  CertPtr server = makeCertificate(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
  if (!server) return {};
  return {pem(ca.get(), nullptr), pem(server.get(), nullptr), pem(nullptr, serverKey.get())};
}

}  // namespace halvern::testing
