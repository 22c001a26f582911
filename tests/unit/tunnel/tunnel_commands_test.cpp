// Argument and access checks of the http and tcp commands.
#include "tunnel/tunnel_commands.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

TEST(TunnelCommands, NormalizeHTTPArg) {
  struct Case {
    const char* arg;
    const char* url;
  } cases[] = {
      {"8080", "http://127.0.0.1:8080"},
      {"0", "http://127.0.0.1:0"},
      {"-1", "http://127.0.0.1:-1"},
      {"localhost:8080", "http://localhost:8080"},
      {"https://x:8443/a", "https://x:8443/a"},
      {"HTTP://x", "http://HTTP://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHTTPArg(c.arg), c.url) << c.arg;
}

TEST(TunnelCommands, ValidateAccessConfig) {
  struct Case {
    const char* mode;
    std::vector<std::string> entries;
    const char* wantMode;
    std::vector<std::string> wantAllowed;
    const char* error;
  } cases[] = {
      {"", {}, "public", {}, nullptr},
      {" Public ", {}, "public", {}, nullptr},
      {"public", {"10.0.0.1"}, nullptr, {}, "--allow can only be used with --access allowlist"},
      {"dynamic", {}, "dynamic", {}, nullptr},
      {"dynamic", {"x"}, nullptr, {}, "--allow cannot be used with --access dynamic"},
      {"allowlist", {}, nullptr, {}, "--access allowlist requires at least one --allow entry"},
      {"Allowlist", {" 10.0.0.1 ", "10.0.0.1", "10.1.0.0/16"}, "allowlist", {"10.0.0.1", "10.1.0.0/16"}, nullptr},
      {"allowlist", {"10.0.0.1", "  "}, nullptr, {}, "--allow entries cannot be empty"},
      {"private", {}, nullptr, {}, "--access must be one of: public, allowlist, dynamic"},
  };
  for (const auto& c : cases) {
    auto got = validateAccessConfig(c.mode, c.entries);
    // Failing rows carry a null wantMode, so the mode may only be compared in the success branch.
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.mode;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.mode << ": " << got.error().message();
      EXPECT_EQ(got->mode, c.wantMode);
      EXPECT_EQ(got->allowed, c.wantAllowed);
    }
  }
}

TEST(TunnelCommands, RandomSubdomainShape) {
  // The prefix "halvern-" is 8 characters long, which leaves 8 characters from a-z and 0-9 to make
  // up the 16.
  auto shape = [](const std::string& s) {
    if (s.size() != 16 || s.compare(0, 8, "halvern-") != 0) return false;
    for (size_t i = 8; i < s.size(); ++i) {
      if (!((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9'))) return false;
    }
    return true;
  };
  std::string first = randomSubdomain();
  // One name that differs from the first is enough: this catches a constant generator without
  // demanding that all names be unique.
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    std::string s = randomSubdomain();
    EXPECT_TRUE(shape(s)) << s;
    differs = differs || s != first;
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace halvern
