#include "api/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvern {
namespace {

class ProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                           "no_proxy"};
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyTest, ChoosesBySchemeAndHonoursExceptions) {
  ::setenv("HTTP_PROXY", "proxy.test:3128", 1);
  ::setenv("https_proxy", "http://secure-proxy.test:8080", 1);
  ::setenv("no_proxy", "internal.test, .corp.test,10.0.0.0/8 203.0.113.7:8443", 1);
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http://api.example.test/v1", "http://proxy.test:3128"},
      {"ws://api.example.test/v1", "http://proxy.test:3128"},
      {"https://api.example.test/v1", "http://secure-proxy.test:8080"},
      {"wss://api.example.test/v1", "http://secure-proxy.test:8080"},
      {"http://127.0.0.1:8080/", ""},
      {"http://localhost/", ""},
      {"http://[::1]:9/", ""},
      {"https://internal.test/", ""},
      {"https://a.internal.test/", ""},
      {"https://x.corp.test/", ""},
      {"https://corp.test/", ""},
      {"https://notcorp.test/", "http://secure-proxy.test:8080"},
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.test:3128"},
      {"https://203.0.113.7:8443/", ""},
      {"https://203.0.113.7/", "http://secure-proxy.test:8080"},
      {"ftp://api.example.test/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyForURL(c.url), c.proxy) << c.url;
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(proxyForURL("http://api.example.test/"), "");
}

}  // namespace
}  // namespace halvern
