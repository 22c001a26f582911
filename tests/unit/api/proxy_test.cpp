#include "api/proxy.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace halvern {
namespace {

class ProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  void SetUp() override {
    for (const char* n : kNames) env.unset(n);
  }
  testing::ScopedEnv env;
};

TEST_F(ProxyTest, ChoosesBySchemeAndHonoursExceptions) {
  env.set("HTTP_PROXY", "proxy.test:3128");
  env.set("https_proxy", "http://secure-proxy.test:8080");
  env.set("no_proxy", "internal.test, .corp.test,10.0.0.0/8 203.0.113.7:8443");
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
  env.set("NO_PROXY", "*");
  EXPECT_EQ(proxyForURL("http://api.example.test/"), "");
}

}  // namespace
}  // namespace halvern
