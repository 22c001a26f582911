// Splitting and joining "host:port" addresses: brackets enclose only a whole
// host, so what splits joins back to the same parts; default ports by scheme.
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Rows with an error text must fail with exactly that message, which quotes the whole input before
// the reason; the others must split into the given parts. Splitting does not require a port to be
// present after the colon, so "host:" succeeds with an empty one, while "host" alone fails.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string text;
    std::string host, port;  // expected parts
    std::string error;       // expected error instead
  } cases[] = {
      {"127.0.0.1:22", "127.0.0.1", "22", ""},
      {"[::1]:3478", "::1", "3478", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:22", "", "", "address ::1:22: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:22", "", "", "address [::1:22: missing ']' in address"},
      {"[::1]x:22", "", "", "address [::1]x:22: unexpected ']' in address"},
      {"a[b:22", "", "", "address a[b:22: unexpected '[' in address"},
      {"a]b:22", "", "", "address a]b:22: unexpected ']' in address"},
      // A bracket inside the brackets, or in the port, used to be taken.
      {"[a[b]:22", "", "", "address [a[b]:22: unexpected '[' in address"},
      {"[::1]:2]", "", "", "address [::1]:2]: unexpected ']' in address"},
      {"host:[22", "", "", "address host:[22: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto parts = splitHostPort(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parts) << c.text << ": " << parts.error().message();
      EXPECT_EQ(parts->host, c.host) << c.text;
      EXPECT_EQ(parts->port, c.port) << c.text;
      // Joins with a fixed port, because only the host decides whether brackets are needed: "::1"
      // must become "[::1]:7" to split again.
      EXPECT_TRUE(splitHostPort(joinHostPort(parts->host, 7)));
    } else {
      ASSERT_FALSE(parts) << c.text;
      EXPECT_EQ(parts.error().message(), c.error);
    }
  }
}

// Without brackets, the colon before the port could not be told from those inside an IPv6 host.
// The zone after "%" stays within the brackets. The port may be a number or text, and an empty
// text still leaves the colon.
TEST(JoinHostPort, BracketsOnlyHostsWithColons) {
  EXPECT_EQ(joinHostPort("127.0.0.1", 22), "127.0.0.1:22");
  EXPECT_EQ(joinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", 80), "[fe80::1%eth0]:80");
  EXPECT_EQ(joinHostPort("example.com", ""), "example.com:");
}

// A port written in the URL wins over the scheme's default, also behind a bracketed host. The
// result is text, not a number.
TEST(URLPortOrDefault, TheSchemeDecidesWhenNoPortIsWritten) {
  struct Case {
    const char* url;
    const char* port;
  } cases[] = {
      {"https://h/", "443"}, {"wss://h/", "443"},        {"http://h/", "80"},
      {"ws://h/", "80"},     {"http://h:8080/", "8080"}, {"wss://[::1]:9/", "9"},
  };
  for (const auto& c : cases) {
    auto url = parseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->portOrDefault(), c.port) << c.url;
  }
}

}  // namespace
}  // namespace halvern
