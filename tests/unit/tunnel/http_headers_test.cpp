// Which forwarding headers reach the local service, and redirect rewriting.
#include "tunnel/http_headers.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace halvern {
namespace {

// Checks header filtering, request target validation, provenance headers, redirect rewriting and
// URL joining, mostly with tables of literal cases. JSON inputs go through this helper, which
// dereferences the parse result at once, so each literal must be valid JSON. The provenance tests
// build a HeaderSet from the client's JSON, let applyTrustedProvenance change it in place and
// compare the whole set, so a leftover client header fails as surely as a missing one.
boost::json::value parse(const char* text) { return *parseJSON(text); }

TEST(HttpHeaders, ProxyHeadersThePublicSideMayNotSet) {
  // Case is ignored and an underscore counts as a hyphen, because CGI-style servers map both
  // spellings to one variable name. The bare prefix "X-Forwarded-" names no header and passes.
  struct Case {
    const char* name;
    bool drop;
  } cases[] = {
      {"X-Forwarded-For", true}, {"x-forwarded-host", true}, {"X-REAL-IP", true},        {"Forwarded", true},
      {"X-Forwarded-", false},   {"X-Forwarded", false},     {"X-Real", false},          {"Content-Type", false},
      {"X_Forwarded_For", true}, {"x_real_ip", true},        {"X-Forwarded_Host", true}, {"X_Forwarded_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldDropProxyHeader(c.name), c.drop) << c.name;
}

TEST(HttpHeaders, HopByHopHeadersAndTheOnesConnectionNames) {
  // Connection names further headers to remove. Its tokens need trimming and a case-blind match: "
  // X-Forwarded-For " and "x-secret" must remove "X-Forwarded-For" and "X-Secret".
  HeaderSet headers = {{"Connection", "keep-alive, X-Forwarded-For , x-secret"},
                       {"Keep-Alive", "5"},
                       {"Proxy-Connection", "keep-alive"},
                       {"Te", "trailers"},
                       {"Trailer", "X-T"},
                       {"Transfer-Encoding", "chunked"},
                       {"Proxy-Authorization", "Basic eA=="},
                       {"X-Secret", "s"},
                       {"X-Forwarded-For", "6.6.6.6"},
                       {"Cookie", "a=1"}};
  // Asked before stripping, since the strip removes the Connection header that this check reads.
  EXPECT_FALSE(isUpgradeRequest(headers));
  stripHopByHopHeaders(headers);
  EXPECT_EQ(headers, (HeaderSet{{"Cookie", "a=1"}}));

  // Either signal is enough on its own. Connection tokens are compared whole, so "upgraded" does
  // not count, and a blank Upgrade value is no request.
  struct Case {
    HeaderSet headers;
    bool upgrade;
  } cases[] = {
      {{{"Upgrade", "websocket"}}, true},
      {{{"Connection", "keep-alive, Upgrade"}}, true},
      {{{"Upgrade", " "}}, false},
      {{{"Connection", "upgraded"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUpgradeRequest(c.headers), c.upgrade);
}

TEST(HttpHeaders, OnlyOriginFormTargetsReachTheLocalService) {
  struct Case {
    const char* method;
    const char* target;
    bool ok;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/a?b=c", true},
      {"GET", "//host/x", true},  // a path on the configured host
      {"OPTIONS", "*", true},
      {"GET", "*", false},
      {"GET", "", false},
      {"GET", "@127.0.0.1:28081/secret.txt", false},
      {"GET", "http://host/x", false},
      {"GET", "\\host", false},
      {"GET", "%2F%2Fhost", false},
      {"GET", "host:80", false},
  };
  for (const auto& c : cases) {
    Error err = validateRequestTarget(c.method, c.target);
    EXPECT_EQ(!err, c.ok) << c.method << " " << c.target;
    if (err) {
      EXPECT_EQ(err.message(), "invalid request target " + quote(c.target));
    }
  }
}

TEST(HttpHeaders, TrustedProvenanceReplacesWhatTheClientSent) {
  auto raw = parse(R"({"x-forwarded-for":"1.2.3.4","Forwarded":"for=x","accept":"*/*","x-real-ip":"9.9.9.9"})");
  auto headers = headerSetFromJSON(&raw);
  // The spaces and capitals are deliberate: the address must come out trimmed and the scheme in
  // lower case.
  auto provenance = parse(R"({"client_ip":" 203.0.113.9 ","scheme":"HTTPS","public_host":"demo.example.net"})");
  applyTrustedProvenance(headers, &provenance);
  // Each provenance value feeds two headers, public_host both X-Forwarded-Host and Host. The
  // client's Forwarded goes without a replacement.
  HeaderSet want = {{"Accept", "*/*"},
                    {"X-Forwarded-For", "203.0.113.9"},
                    {"X-Real-Ip", "203.0.113.9"},
                    {"X-Forwarded-Proto", "https"},
                    {"X-Forwarded-Scheme", "https"},
                    {"X-Forwarded-Host", "demo.example.net"},
                    {"Host", "demo.example.net"}};
  EXPECT_EQ(headers, want);
}

TEST(HttpHeaders, UnusableProvenanceAddsNothing) {
  // The escapes inside these raw strings belong to JSON, so parse turns \r\n into a real line
  // break in the host. The last two texts are valid JSON but not objects.
  const char* provenances[] = {
      R"({"client_ip":"not-an-ip","scheme":"ftp","public_host":"a/b"})",
      R"({"client_ip":null,"public_host":"a\\b"})",
      R"({"public_host":"x\r\ny"})",
      R"("client_ip")",
      R"(null)",
  };
  for (const char* text : provenances) {
    auto raw = parse(R"({"X-Forwarded-For":"1.2.3.4","X-Custom":"1"})");
    auto headers = headerSetFromJSON(&raw);
    auto provenance = parse(text);
    applyTrustedProvenance(headers, &provenance);
    // The client's X-Forwarded-For is gone although nothing replaces it: removal does not depend
    // on usable provenance.
    EXPECT_EQ(headers, (HeaderSet{{"X-Custom", "1"}})) << text;
  }
}

TEST(HttpHeaders, PublicBaseAndRedirectRewrite) {
  EXPECT_FALSE(publicBaseURL({{"Accept", "x"}}).has_value());
  auto base = publicBaseURL({{"Host", "h.example"}});
  ASSERT_TRUE(base);
  // Without X-Forwarded-Scheme the base falls back to https.
  EXPECT_EQ(base->scheme, "https");
  base = publicBaseURL({{"Host", "h.example"}, {"X-Forwarded-Scheme", "HTTP"}});
  EXPECT_EQ(base->scheme, "http");

  PublicBase pub{"https", "h.example"};
  // Only the origin of this URL matters for the match: "/login" lies outside "/app" and is still
  // rewritten, while port 4000 differs from 3000 and is left alone. User info, query and fragment
  // survive the rewrite.
  const std::string local = "http://127.0.0.1:3000/app/x?y=1";
  struct Case {
    const char* location;
    const char* want;
    bool rewritten;
  } cases[] = {
      {"http://127.0.0.1:3000/login?next=%2F#top", "https://h.example/login?next=%2F#top", true},
      {"http://user@127.0.0.1:3000/login", "https://user@h.example/login", true},
      {"http://127.0.0.1:4000/login", "http://127.0.0.1:4000/login", false},
      {"/login", "/login", false},
      {"http://[::1/x", "http://[::1/x", false},
  };
  for (const auto& c : cases) {
    auto [out, changed] = rewriteLocalRedirectLocation(c.location, local, pub);
    EXPECT_EQ(out, c.want) << c.location;
    EXPECT_EQ(changed, c.rewritten) << c.location;
  }
}

TEST(HttpHeaders, LocalURLAndLenientBase64) {
  EXPECT_EQ(localRequestURL("http://127.0.0.1:3000/app//", "/x?y=1"), "http://127.0.0.1:3000/app/x?y=1");
  EXPECT_EQ(localRequestURL("http://127.0.0.1:3000", "/"), "http://127.0.0.1:3000/");
  EXPECT_EQ(base64DecodePrefix("aGVsbG8="), "hello");
  // Decoding stops at the first character outside the alphabet: the 12 valid characters before "!"
  // give 12 / 4 * 3 = 9 bytes.
  EXPECT_EQ(base64DecodePrefix("aGVsbG8gd29y!!!!"), "hello wor");
  EXPECT_EQ(base64DecodePrefix("<nil>"), "");
  EXPECT_EQ(canonicalHeaderKey("x-real-IP"), "X-Real-Ip");
  // A name with a space is not a valid header name and comes back unchanged.
  EXPECT_EQ(canonicalHeaderKey("bad header"), "bad header");
}

}  // namespace
}  // namespace halvern
