// "http_response" written straight into the frame: the same text, byte for
// byte, as the generic encoder gives for the same object, repeated headers
// listed apart only when there are any.
#include "tunnel/http_response_encoder.hpp"

#include <gtest/gtest.h>

#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"

namespace halvern {
namespace {

namespace json = boost::json;

// The reply as a JSON tree, grouped by name in order of first appearance.
std::string genericText(const std::string& requestID, int status, const HeaderList& headers, const std::string& body) {
  json::object joined, repeated;
  std::vector<std::string> order;
  for (const auto& [name, value] : headers) {
    // if_contains points at the stored value, so a repeat extends it in place: "A" and then "B"
    // become "A, B".
    if (auto* seen = joined.if_contains(name)) {
      *seen = std::string(seen->get_string()) + ", " + value;
      // Only marks the name as repeated. Its first value has already gone by, so the list is
      // filled in a second pass.
      if (!repeated.contains(name)) repeated[name] = json::array{};
    } else {
      joined[name] = value;
    }
  }
  // Walks the complete list again to collect the values, the first one included. Empty values
  // count: Link yields "<x>", "<y>" and "".
  for (auto& [name, list] : repeated) {
    for (const auto& [n, v] : headers) {
      if (n == name) list.as_array().emplace_back(v);
    }
  }
  json::object fields{
      {"type", "http_response"}, {"request_id", requestID}, {"status", status}, {"headers", std::move(joined)}};
  if (!repeated.empty()) fields["header_values"] = std::move(repeated);
  fields["body_b64"] = base64Encode(body);
  return encodeMessage(fields);
}

TEST(HttpResponseEncoder, WritesWhatTheGenericEncoderWrites) {
  std::string binary;
  // 31 is odd, so each run of 256 steps visits all byte values once. The length of 1000 leaves one
  // byte over after groups of three; with the 2- and 3-byte bodies this covers the three base64
  // padding forms.
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 31 % 256);
  struct Case {
    const char* name;
    HeaderList headers;
    std::string body;
  } cases[] = {
      {"no_headers_no_body", {}, ""},
      {"plain", {{"Content-Type", "text/html"}, {"Content-Length", "2"}}, "hi"},
      {"cookies_among_others",
       {{"Set-Cookie", "a=1; Path=/; HttpOnly"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b=2, c"}},
       "ab"},
      {"two_repeated_names", {{"Vary", "A"}, {"Link", "<x>"}, {"Vary", "B"}, {"Link", "<y>"}, {"Link", ""}}, "abc"},
      {"escapes_and_unicode",
       {{"X-Html", "<a href=\"x\">&</a>"}, {"X-Text", "caf\xC3\xA9\t\x01 \xE2\x80\xA8 \xFF"}},
       binary},
  };
  for (const auto& c : cases) {
    // The request id carries characters from the escaping cases as well, so escaping is compared
    // outside the headers too.
    std::string text = encodeHttpResponse("req_1<&>", 201, c.headers, c.body);
    EXPECT_EQ(text, genericText("req_1<&>", 201, c.headers, c.body)) << c.name;
    auto decoded = decodeMessage(text);
    ASSERT_TRUE(decoded) << c.name;
    // Equal text would not reveal a body that both encoders damage alike, so it is decoded back.
    EXPECT_EQ(base64Decode(asString(*decoded, "body_b64")), c.body) << c.name;
  }
}

TEST(HttpResponseEncoder, RepeatedHeadersAreListedValueByValue) {
  HeaderList headers{{"Set-Cookie", "a=1, x"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b=2"}};
  auto decoded = decodeMessage(encodeHttpResponse("r", 200, headers, ""));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(toStringMap(member(*decoded, "headers")),
            (std::map<std::string, std::string>{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1, x, b=2"}}));
  const json::value* values = member(*decoded, "header_values");
  ASSERT_TRUE(values && values->is_object());
  EXPECT_EQ(values->get_object().size(), 1u);
  // The joined form "a=1, x, b=2" cannot be split again, because the first value holds a comma
  // itself. The list keeps that boundary.
  EXPECT_EQ(values->get_object().at("Set-Cookie"), (json::array{"a=1, x", "b=2"}));

  auto single = decodeMessage(encodeHttpResponse("r", 200, {{"A", "1"}}, ""));
  ASSERT_TRUE(single);
  // With no repeated name the member is left out altogether, not written as an empty object.
  EXPECT_EQ(member(*single, "header_values"), nullptr);
}

}  // namespace
}  // namespace halvern
