// Validation and normalisation of the configured services.
#include "private/serve_services.hpp"

#include <gtest/gtest.h>

// GCC 12 warns about designated initializers that leave members defaulted.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halvern {
namespace {

using Declared = PrivateServiceEntry;

// Each list must be refused with exactly the given text. The prefix holds the zero-based position
// in the input list and the trimmed name, so " web " in second place is reported as services[1]
// (web), and an unnamed entry shows empty parentheses.
TEST(SplitServeServicesTest, EveryMessage) {
  struct Case {
    // Printed on failure, because several cases expect the same message and the text alone would
    // not identify the one that broke.
    const char* name;
    std::vector<Declared> list;
    const char* want;
  };
  // A valid entry placed ahead of a bad one, to show that the reported index belongs to the
  // offending entry. It also shows the minimum a private service needs: with protocol, host and
  // visibility left out, a port is enough to pass.
  const Declared ok{.Name = "ok", .LocalPort = 22};
  // Comparisons between entries use normalised values: "web" and " web " collide even though one
  // is private and the other public, and so do the subdomains "App" and "app ". In contrast, a
  // private service with access " " is refused, so a blank option still counts as set. Most cases
  // break one rule and keep the rest valid, because only one message is returned; when adding a
  // case, make sure that an earlier check does not answer first. The fields must be named in the
  // struct's declaration order, or the initialisers do not compile.
  const Case cases[] = {
      {"duplicate name across kinds",
       {{.Name = "web", .LocalPort = 1}, {.Name = " web ", .LocalPort = 2, .Visibility = "public"}},
       "services[1] (web): duplicate service name"},
      {"bad local_host",
       {ok, {.Name = "x", .LocalHost = "a/b", .LocalPort = 1}},
       "services[1] (x): local_host must be a hostname or IP address"},
      {"user in local_host",
       {{.LocalHost = "u@h", .LocalPort = 1}},
       "services[0] (): local_host must be a hostname or IP address"},
      {"private http",
       {{.Name = "x", .Protocol = "http", .LocalPort = 1}},
       "services[0] (x): private services support protocol: tcp; set visibility: public for HTTP/HTTPS"},
      {"private with subdomain",
       {{.Name = "x", .LocalPort = 1, .Subdomain = "a"}},
       "services[0] (x): public tunnel options require visibility: public"},
      {"private with blank access",
       {{.Name = "x", .LocalPort = 1, .Access = " "}},
       "services[0] (x): public tunnel options require visibility: public"},
      {"private with insecure TLS",
       {{.Name = "x", .LocalPort = 1, .InsecureLocalTLS = true}},
       "services[0] (x): public tunnel options require visibility: public"},
      {"private port 0", {{.Name = "x"}}, "services[0] (x): local_port must be between 1 and 65535"},
      {"private port too high",
       {{.Name = "x", .LocalPort = 65536}},
       "services[0] (x): local_port must be between 1 and 65535"},
      {"public without name",
       {{.LocalPort = 1, .Visibility = "public"}},
       "services[0] (): public services require a name"},
      {"public udp",
       {{.Name = "x", .Protocol = "udp", .LocalPort = 1, .Visibility = "public"}},
       "services[0] (x): public protocol must be tcp, http, or https"},
      {"subdomain with hyphen at end",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Subdomain = "a-"}},
       "services[0] (x): subdomain must be a DNS label of up to 63 letters, digits, or hyphens"},
      {"subdomain with hyphen at start",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Subdomain = "-a"}},
       "services[0] (x): subdomain must be a DNS label of up to 63 letters, digits, or hyphens"},
      {"subdomain of 64",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Subdomain = std::string(64, 'a')}},
       "services[0] (x): subdomain must be a DNS label of up to 63 letters, digits, or hyphens"},
      {"subdomain with dot",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Subdomain = "a.b"}},
       "services[0] (x): subdomain must be a DNS label of up to 63 letters, digits, or hyphens"},
      {"duplicate subdomain",
       {{.Name = "a", .LocalPort = 1, .Visibility = "public", .Subdomain = "App"},
        {.Name = "b", .LocalPort = 2, .Visibility = "public", .Subdomain = "app "}},
       "services[1] (b): duplicate public subdomain"},
      {"unknown access",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Access = "open"}},
       "services[0] (x): access must be one of: public, allowlist, dynamic"},
      {"allow with public",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Allow = {"10.0.0.1"}}},
       "services[0] (x): allow can only be used with access allowlist"},
      {"allow with dynamic",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Access = "dynamic", .Allow = {"10.0.0.1"}}},
       "services[0] (x): allow cannot be used with access dynamic"},
      {"allowlist empty",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Access = "allowlist"}},
       "services[0] (x): access allowlist requires at least one allow entry"},
      {"blank allow entry",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Access = "allowlist", .Allow = {"10.0.0.1", " "}}},
       "services[0] (x): allow entries cannot be empty"},
      {"allow host name",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Access = "allowlist", .Allow = {"example.com"}}},
       "services[0] (x): allow entries must be IP addresses or CIDR ranges"},
      {"allow bad prefix",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .Access = "allowlist", .Allow = {"10.0.0.0/33"}}},
       "services[0] (x): allow entries must be IP addresses or CIDR ranges"},
      {"public tcp with url",
       {{.Name = "x", .LocalPort = 1, .Visibility = "public", .LocalURL = "http://127.0.0.1:1"}},
       "services[0] (x): local_url and insecure_local_tls apply only to HTTP/HTTPS services"},
      {"public tcp port",
       {{.Name = "x", .Visibility = "public"}},
       "services[0] (x): local_port must be between 1 and 65535"},
      {"http without url or port",
       {{.Name = "x", .Protocol = "http", .Visibility = "public"}},
       "services[0] (x): set local_url or a local_port between 1 and 65535"},
      {"url and host",
       {{.Name = "x",
         .Protocol = "http",
         .LocalHost = "localhost",
         .Visibility = "public",
         .LocalURL = "http://localhost:3000"}},
       "services[0] (x): use local_url or local_host/local_port, not both"},
      {"url and port",
       {{.Name = "x", .Protocol = "http", .LocalPort = 3000, .Visibility = "public", .LocalURL = "http://h:3000"}},
       "services[0] (x): use local_url or local_host/local_port, not both"},
      {"ftp url",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "ftp://h/"}},
       "services[0] (x): local_url must be an HTTP/HTTPS URL without credentials or a fragment"},
      {"url with credentials",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "http://u:p@h/"}},
       "services[0] (x): local_url must be an HTTP/HTTPS URL without credentials or a fragment"},
      {"url with fragment",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "http://h/#top"}},
       "services[0] (x): local_url must be an HTTP/HTTPS URL without credentials or a fragment"},
      {"url without host",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "http:///path"}},
       "services[0] (x): local_url must be an HTTP/HTTPS URL without credentials or a fragment"},
      {"url port 0",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "http://h:0/"}},
       "services[0] (x): local_url port must be between 1 and 65535"},
      {"url port too high",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "http://h:65536/"}},
       "services[0] (x): local_url port must be between 1 and 65535"},
      {"https with http url",
       {{.Name = "x", .Protocol = "https", .Visibility = "public", .LocalURL = "http://h/"}},
       "services[0] (x): protocol: https requires an HTTPS local_url"},
      {"insecure with http url",
       {{.Name = "x", .Protocol = "http", .Visibility = "public", .LocalURL = "http://h/", .InsecureLocalTLS = true}},
       "services[0] (x): insecure_local_tls requires an HTTPS local_url"},
      {"unknown visibility",
       {{.Name = "x", .LocalPort = 1, .Visibility = "internal"}},
       "services[0] (x): visibility must be private or public"},
  };
  for (const auto& c : cases) {
    auto got = splitServeServices(c.list);
    // Stops here if the list was accepted, since there would be no error to read on the next line.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// Follows valid entries through the split: text is trimmed, keywords are lowercased, defaults are
// filled in, and each service lands in the private or the public list.
TEST(SplitServeServicesTest, NormalisesAndSplitsInOrder) {
  // Private and public entries alternate on purpose, so that the expected positions below prove
  // that each output list keeps the input order. The private list should hold ssh and db; the
  // public one web, v6, url and raw.
  std::vector<Declared> list = {
      {.Name = " ssh ", .LocalPort = 22},
      {.Name = "web", .Protocol = " HTTP ", .LocalPort = 3000, .Visibility = "PUBLIC", .Subdomain = " My-App "},
      {.Name = "db", .Protocol = "tcp", .LocalHost = " 10.0.0.5 ", .LocalPort = 5432, .Visibility = "private"},
      {.Name = "v6",
       .Protocol = "https",
       .LocalHost = "::1",
       .LocalPort = 8443,
       .Visibility = "public",
       .Access = " AllowList ",
       .Allow = {"10.0.0.0/8", " 10.0.0.0/8 ", "2001:db8::1"},
       .InsecureLocalTLS = true},
      {.Name = "url",
       .Protocol = "https",
       .Visibility = "public",
       .LocalURL = " https://example.test/base ",
       .Access = "dynamic"},
      {.Name = "raw", .LocalPort = 7000, .Visibility = "public"},
  };
  auto got = splitServeServices(list);
  ASSERT_TRUE(got) << got.error().message();
  // The size checks stop the test before an index could run past the end of a list.
  ASSERT_EQ(got->privateServices.size(), 2u);
  // Compares the whole entry, so every field that was left out is covered too: protocol, host and
  // visibility must come back filled in, and the public-only options must stay empty.
  EXPECT_EQ(
      got->privateServices[0],
      (Declared{.Name = "ssh", .Protocol = "tcp", .LocalHost = "127.0.0.1", .LocalPort = 22, .Visibility = "private"}));
  // An explicit host is kept and only loses its surrounding spaces.
  EXPECT_EQ(got->privateServices[1].LocalHost, "10.0.0.5");
  ASSERT_EQ(got->publicServices.size(), 4u);
  const auto& web = got->publicServices[0];
  EXPECT_EQ(web.Visibility, "public");
  EXPECT_EQ(web.Protocol, "http");
  // DNS names ignore case, so the subdomain is stored in lower case; " My-App " would otherwise
  // not be found equal to "my-app" in the duplicate check.
  EXPECT_EQ(web.Subdomain, "my-app");
  // No access was given; a public service then gets "public", which is also why an allow list
  // without an access value is refused above.
  EXPECT_EQ(web.Access, "public");
  // An HTTP service given by port gets a URL built from protocol, default host and port. Code that
  // takes the result can then read LocalURL for HTTP and HTTPS, whichever form the user wrote.
  EXPECT_EQ(web.LocalURL, "http://127.0.0.1:3000");
  // This entry sets InsecureLocalTLS without a local_url. It passes because the address built from
  // its protocol is an HTTPS one.
  const auto& v6 = got->publicServices[1];
  // The IPv6 address needs brackets, as its own colons could not be told apart from the one before
  // the port.
  EXPECT_EQ(v6.LocalURL, "https://[::1]:8443");
  EXPECT_EQ(v6.Access, "allowlist");
  EXPECT_EQ(v6.Allow, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::1"}));
  // A URL given by the user loses its outer spaces but keeps its path.
  EXPECT_EQ(got->publicServices[2].LocalURL, "https://example.test/base");
  EXPECT_EQ(got->publicServices[2].Access, "dynamic");
  EXPECT_EQ(got->publicServices[3].Protocol, "tcp");
  // A TCP service has no URL; its target stays in the host and port fields.
  EXPECT_EQ(got->publicServices[3].LocalURL, "");

  // An empty list is a valid configuration and gives empty results, not an error.
  auto empty = splitServeServices({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->privateServices.empty());
  // Two unnamed private services are not compared by name.
  EXPECT_TRUE(splitServeServices({{.LocalPort = 1}, {.LocalPort = 2}}));
}

// Calls the allow-entry check directly, to cover more forms than the message table does.
TEST(SplitServeServicesTest, AllowEntriesAsAddressesOrRanges) {
  // Covers both address families, a bare address without a prefix, and the two ends of the IPv4
  // prefix range, /0 and /32.
  for (const char* good : {"10.0.0.1", "10.0.0.0/8", "10.1.2.3/32", "::1", "2001:db8::/32", "0.0.0.0/0"}) {
    EXPECT_TRUE(isIPOrCIDR(good)) << good;
  }
  // The prefix limit depends on the family, so 33 is too long for IPv4 and 129 for IPv6. A slash
  // needs an address before it and exactly one number after it, and an IPv6 address with a zone
  // such as %eth0 is refused.
  for (const char* bad :
       {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8/8", "10.0.0.0/-1", "host", "fe80::1%eth0"}) {
    EXPECT_FALSE(isIPOrCIDR(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvern
