// Which certificates a client TLS context trusts: a hashed directory read on
// demand, or OpenSSL's defaults when the environment or the directory's
// layout asks for them.
#include "net/system_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "direct/direct_tls.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A self-signed certificate: trusted exactly when the store holds it.
struct SelfSigned {
  std::string pem;
  X509Ptr cert{nullptr, X509_free};
  std::string hashedName() const {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
  }
};

SelfSigned makeSelfSigned() {
  SelfSigned out;
  auto tls = generateQUICServerTLS();
  if (!tls) return out;
  out.pem = tls->certificatePEM;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(out.pem.data(), static_cast<int>(out.pem.size())),
                                                BIO_free);
  out.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return out;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The verification result of the certificate against the context's store.
int verify(SSL_CTX* ctx, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr);
  X509_verify_cert(check.get());
  return X509_STORE_CTX_get_error(check.get());
}

struct Case {
  const char* name;
  bool hashedName;  // the certificate lies in the directory under its hash name
  enum Bundle { NoBundle, BundleWithIt, BundleWithAnother } bundle;  // what SSL_CERT_FILE names
  int want;
};

class SystemTrustTest : public ::testing::TestWithParam<Case> {};

TEST_P(SystemTrustTest, TrustsWhatTheChosenStoreHolds) {
  const Case& c = GetParam();
  SelfSigned ca = makeSelfSigned();
  ASSERT_TRUE(ca.cert);
  testing::TempDir dir;
  writeFile(dir.file(c.hashedName ? ca.hashedName() : "ca.pem"), ca.pem);
  testing::ScopedEnv env;
  env.unset("SSL_CERT_DIR");
  if (c.bundle == Case::NoBundle) {
    env.unset("SSL_CERT_FILE");
  } else {
    env.set("SSL_CERT_FILE", dir.file("bundle.pem"));
    writeFile(dir.file("bundle.pem"), c.bundle == Case::BundleWithIt ? ca.pem : makeSelfSigned().pem);
  }
  ContextPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  useSystemTrust(ctx.get(), dir.path());
  EXPECT_EQ(verify(ctx.get(), ca.cert.get()), c.want)
      << X509_verify_cert_error_string(verify(ctx.get(), ca.cert.get()));
}

INSTANTIATE_TEST_SUITE_P(Stores, SystemTrustTest,
                         ::testing::Values(Case{"AHashedDirectoryIsReadOnDemand", true, Case::NoBundle, X509_V_OK},
                                           // Without the hashed layout the directory is not a store: the
                                           // system's defaults apply, and they do not hold a self-made CA.
                                           Case{"AnUnhashedDirectoryFallsBackToTheDefaults", false, Case::NoBundle,
                                                X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
                                           Case{"ABundleNamedInTheEnvironmentIsUsed", false, Case::BundleWithIt,
                                                X509_V_OK},
                                           // The environment's choice wins over the hashed directory.
                                           Case{"TheEnvironmentWinsOverTheHashedDirectory", true,
                                                Case::BundleWithAnother, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern
