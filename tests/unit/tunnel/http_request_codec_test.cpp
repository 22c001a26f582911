// "http_request" read straight from the frame: the usual forms give their
// fields, anything else is left to the generic decoder, and wherever the
// fast reader answers, the generic decoder reads the same request.
#include "tunnel/http_request_codec.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "channel/envelope.hpp"

namespace halvern {
namespace {

// Feeds one table of message texts to scanHttpRequest and, where it answers, to decodeMessage and
// httpRequestFromJSON, then compares the two results field by field. An empty scan result is a
// normal outcome, and the fast flag of an entry pins which outcome is expected. The value tests at
// the end fetch texts from the same table by name and compare them with literals, which also
// catches a mistake both readers share. Entry names serve as lookup keys and as test name
// suffixes, so they must be unique.
struct Case {
  const char* name;
  std::string text;
  bool fast;
};

// GoogleTest finds this overload through the argument's namespace; without it a failure would show
// the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HttpRequestScan : public ::testing::TestWithParam<Case> {};

TEST_P(HttpRequestScan, AgreesWithTheGenericDecoder) {
  const Case& c = GetParam();
  auto scanned = scanHttpRequest(c.text);
  // Checked in both directions: a form that the scanner newly accepts fails here just like one it
  // newly declines.
  ASSERT_EQ(scanned.has_value(), c.fast);
  // Nothing is claimed about how the generic decoder treats a declined text: some are broken JSON,
  // others, such as "extra_number", are well formed.
  if (!scanned) return;
  auto decoded = decodeMessage(c.text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(messageType(*decoded), kHTTPRequestType);
  HttpRequestMessage generic = httpRequestFromJSON(*decoded);
  EXPECT_EQ(scanned->requestID, generic.requestID);
  EXPECT_EQ(scanned->method, generic.method);
  EXPECT_EQ(scanned->pathQS, generic.pathQS);
  EXPECT_EQ(scanned->headers, generic.headers);
  // Absent provenance and provenance with empty members are different values, so this also
  // compares presence.
  EXPECT_EQ(scanned->provenance, generic.provenance);
  EXPECT_EQ(scanned->bodyB64, generic.bodyB64);
}

// Left without its closing brace so that cases can append members and close the object themselves;
// "unterminated" uses it as it stands. It must stay above kCases, because objects in one source
// file are initialized in order and the table copies this text.
const std::string kHead = R"({"type":"http_request","request_id":"r1","method":"GET","path_qs":"/")";

// Unknown members are skipped when they hold a string, a boolean or null, but a number or an
// object makes the scanner decline. Duplicates are declined too, and header names are compared in
// canonical form, so "Accept" and "accept" collide. An escape is fine in a header value but not in
// body_b64. In the UTF-8 cases, C0 AF is a two-byte form of "/" and ED A0 80 encodes the surrogate
// U+D800; both are illegal UTF-8.
const Case kCases[] = {
    {"usual",
     R"({"type":"http_request","request_id":"req_1","method":"POST","path_qs":"/a?b=1",)"
     R"("headers":{"Content-Type":"text/plain","User-Agent":"curl/8.0"},)"
     R"("provenance":{"client_ip":"127.0.0.1","scheme":"http","public_host":"demo.localhost:8080"},)"
     R"("body_b64":"aGVsbG8="})"
     "\n",
     true},
    {"order_and_spaces",
     " { \"body_b64\" : \"\" , \"headers\" : { } ,\n\"path_qs\":\"/\",\"method\":\"GET\",\"request_id\":\"r\","
     "\"type\":\"http_request\" } ",
     true},
    {"escapes", kHead + R"(,"headers":{"Accept":"*\/*","X-Q":"a\u0026b\"c\\d\n\t\u003c"}})", true},
    {"unicode_raw_and_escaped",
     kHead + "," +
         R"("headers":{"X-Name":"caf)"
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"
         R"(","X-Esc":"\u00e9\ud83d\ude00"}})",
     true},
    {"lower_case_names", kHead + R"(,"headers":{"content-type":"a","x-forwarded-for":"1.2.3.4"}})", true},
    {"missing_ids", R"({"type":"http_request"})", true},
    {"extra_members", kHead + R"(,"later":"x","flag":true,"none":null,"off":false})", true},
    {"provenance_null", kHead + R"(,"provenance":null})", true},
    {"provenance_null_member",
     kHead + R"(,"provenance":{"client_ip":null,"scheme":"https","public_host":"h","extra":"e"}})", true},
    {"empty_header_value", kHead + R"(,"headers":{"X-Empty":""}})", true},
    {"extra_number", kHead + R"(,"count":1})", false},
    {"extra_object", kHead + R"(,"meta":{"a":"b"}})", false},
    {"number_request_id", R"({"type":"http_request","request_id":7})", false},
    {"number_header_value", kHead + R"(,"headers":{"X-N":5}})", false},
    {"null_header_value", kHead + R"(,"headers":{"X-N":null}})", false},
    {"headers_not_object", kHead + R"(,"headers":"Accept: */*"})", false},
    {"headers_null", kHead + R"(,"headers":null})", false},
    {"provenance_not_object", kHead + R"(,"provenance":"1.2.3.4"})", false},
    {"provenance_number_member", kHead + R"(,"provenance":{"client_ip":1}})", false},
    {"duplicate_member", kHead + R"(,"method":"POST"})", false},
    {"duplicate_header", kHead + R"(,"headers":{"Accept":"a","Accept":"b"}})", false},
    {"header_in_two_spellings", kHead + R"(,"headers":{"Accept":"a","accept":"b"}})", false},
    {"body_with_escape", kHead + R"(,"body_b64":"a\/b="})", false},
    {"body_number", kHead + R"(,"body_b64":5})", false},
    {"other_type", R"({"type":"tcp_data","connection_id":"c","data_b64":""})", false},
    {"no_type", R"({"request_id":"r","method":"GET"})", false},
    {"type_not_string", R"({"type":1,"request_id":"r"})", false},
    {"lone_high_surrogate", kHead + R"(,"headers":{"X":"\ud800"}})", false},
    {"lone_low_surrogate", kHead + R"(,"headers":{"X":"\udc00x"}})", false},
    {"bad_escape", kHead + R"(,"headers":{"X":"\q"}})", false},
    {"short_unicode_escape", kHead + R"(,"headers":{"X":"\u12"}})", false},
    {"invalid_utf8", kHead + ",\"headers\":{\"X\":\"\xFF\"}}", false},
    {"overlong_utf8", kHead + ",\"headers\":{\"X\":\"\xC0\xAF\"}}", false},
    {"encoded_surrogate", kHead + ",\"headers\":{\"X\":\"\xED\xA0\x80\"}}", false},
    {"cut_utf8", kHead + ",\"headers\":{\"X\":\"\xE2\x82\"}}", false},
    {"control_character", kHead + ",\"headers\":{\"X\":\"a\x01\"}}", false},
    {"trailing_text", kHead + "} x", false},
    {"trailing_comma", kHead + ",}", false},
    {"unterminated", kHead, false},
    {"empty_object", "{}", false},
    {"array", R"(["type","http_request"])", false},
    {"literal_prefix", kHead + R"(,"flag":truex})", false},
};

INSTANTIATE_TEST_SUITE_P(Forms, HttpRequestScan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reference points into the static table, so it stays valid for the whole run. An unknown name
// throws, so renaming an entry makes its value test fail visibly.
const std::string& textOf(std::string_view name) {
  for (const auto& c : kCases) {
    if (c.name == name) return c.text;
  }
  throw std::logic_error("no case " + std::string(name));
}

TEST(HttpRequestScanValues, EscapesUnicodeAndMissingMembersReadAsTheirText) {
  auto escaped = scanHttpRequest(textOf("escapes"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->headers, (HeaderSet{{"Accept", "*/*"}, {"X-Q", "a&b\"c\\d\n\t<"}}));

  auto unicode = scanHttpRequest(textOf("unicode_raw_and_escaped"));
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->headers.at("X-Name"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
  // The pair D83D DE00 joins into one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four
  // bytes in UTF-8. Encoding each half by itself would give six invalid bytes.
  EXPECT_EQ(unicode->headers.at("X-Esc"), "\xC3\xA9\xF0\x9F\x98\x80");

  auto lower = scanHttpRequest(textOf("lower_case_names"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->headers, (HeaderSet{{"Content-Type", "a"}, {"X-Forwarded-For", "1.2.3.4"}}));

  auto bare = scanHttpRequest(textOf("missing_ids"));
  ASSERT_TRUE(bare);
  // A missing string member reads as the text "<nil>", not as an empty string, while headers,
  // provenance and body are simply empty.
  EXPECT_EQ(bare->requestID, "<nil>");
  EXPECT_EQ(bare->method, "<nil>");
  EXPECT_EQ(bare->pathQS, "<nil>");
  EXPECT_TRUE(bare->headers.empty());
  EXPECT_FALSE(bare->provenance);
  EXPECT_TRUE(bare->bodyB64.empty());

  auto vouched = scanHttpRequest(textOf("provenance_null_member"));
  ASSERT_TRUE(vouched && vouched->provenance);
  // A null member inside provenance reads as an empty string, and the unknown "extra" is ignored.
  EXPECT_EQ(*vouched->provenance, (Provenance{"", "https", "h"}));
}

}  // namespace
}  // namespace halvern
