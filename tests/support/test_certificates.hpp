#pragma once
// A certificate authority made for one test and a server certificate it
// signed for the loopback names, so that clients can verify a local TLS
// server exactly as they verify a real one (trust the CA through
// SSL_CERT_FILE).
#include <string>

namespace halvern::testing {

struct TestCertificates {
  std::string caPEM;          // the authority to trust
  std::string serverCertPEM;  // for 127.0.0.1 and localhost, signed by the authority
  std::string serverKeyPEM;
};

// Fresh P-256 keys; valid from an hour ago for a day. Empty texts on failure.
TestCertificates makeTestCertificates();

}  // namespace halvern::testing
