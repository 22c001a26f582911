/*
 * Lets client TLS look issuers up one at a time in a hashed certificate directory when a scan
 * finds one, stopping at the first matching name. If the scan or the load fails, OpenSSL's default
 * paths are set instead.
 */
#include "net/system_trust.hpp"

#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace halvern {

namespace {

// A name as the hashed layout gives it: eight hex digits, a dot, a number.
bool isHashedName(std::string_view name) {
  auto dot = name.find('.');
  // A name without a dot gives npos, which fails this test too.
  if (dot != 8 || dot + 1 >= name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Index 8, the dot, passes both tests: "0a1b2c3d.0" matches, "0a1b2c3d.r0" does not.
    if (i < 8 ? !std::isxdigit(c) : i > 8 && !std::isdigit(c)) return false;
  }
  return true;
}

bool holdsHashedCertificates(const std::string& directory) {
  std::error_code ec;
  // A missing or unreadable directory sets ec and counts as holding none.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (isHashedName(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace

void useSystemTrust(SSL_CTX* ctx, const std::string& hashedDirectory) {
  bool chosenByEnvironment =
      std::getenv(X509_get_default_cert_file_env()) || std::getenv(X509_get_default_cert_dir_env());
  std::string directory = hashedDirectory.empty() ? X509_get_default_cert_dir() : hashedDirectory;
  if (!chosenByEnvironment && holdsHashedCertificates(directory) &&
      SSL_CTX_load_verify_dir(ctx, directory.c_str()) == 1) {
    return;
  }
  SSL_CTX_set_default_verify_paths(ctx);
}

}  // namespace halvern
