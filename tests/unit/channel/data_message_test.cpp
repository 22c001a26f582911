// Data messages read straight from the frame: the plain form gives its
// fields, every other form is left to the generic decoder, and wherever the
// scanner answers, the generic decoder reads the same fields.
#include "channel/data_message.hpp"

#include <gtest/gtest.h>

#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"

namespace halvern {
namespace {

struct Case {
  const char* name;
  const char* text;
  bool plain;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DataMessageScan : public ::testing::TestWithParam<Case> {};

TEST_P(DataMessageScan, AgreesWithTheGenericDecoder) {
  const Case& c = GetParam();
  auto scanned = scanDataMessage(c.text);
  ASSERT_EQ(scanned.has_value(), c.plain);
  if (!scanned) return;
  auto decoded = decodeMessage(c.text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(scanned->type, asString(*decoded, "type"));
  EXPECT_EQ(scanned->connectionID, asString(*decoded, "connection_id"));
  EXPECT_EQ(scanned->dataB64, asString(*decoded, "data_b64"));
}

const Case kCases[] = {
    {"usual", R"({"type":"private_relay_data","connection_id":"pc-1","data_b64":"aGk="})", true},
    {"spaces_and_order",
     " {\n \"data_b64\" : \"aGk=\" ,\"connection_id\":\"pc-1\", \"type\":\"private_relay_data\" }\n", true},
    {"other_string_members", R"({"type":"tcp_data","x":"y","connection_id":"c","data_b64":""})", true},
    {"no_payload", R"({"type":"private_relay_data","connection_id":"c"})", false},
    {"no_id", R"({"type":"private_relay_data","data_b64":"aGk="})", false},
    {"escaped_slash", R"({"type":"private_relay_data","connection_id":"c","data_b64":"a\/b="})", false},
    {"escaped_key", R"({"typ\u0065":"private_relay_data","connection_id":"c","data_b64":"aGk="})", false},
    {"number_id", R"({"type":"private_relay_data","connection_id":7,"data_b64":"aGk="})", false},
    {"nested", R"({"type":"private_relay_data","meta":{"a":"b"},"connection_id":"c","data_b64":"aGk="})", false},
    {"duplicate_payload", R"({"type":"private_relay_data","connection_id":"c","data_b64":"aGk=","data_b64":"eA=="})",
     false},
    {"no_type", R"({"connection_id":"c","data_b64":"aGk="})", false},
    {"empty_object", "{}", false},
    {"trailing_text", R"({"type":"private_relay_data","connection_id":"c","data_b64":""} x)", false},
    {"unterminated", R"({"type":"private_relay_data","connection_id":"c","data_b64":"aGk=)", false},
    // Not ASCII: the generic decoder decides whether it is valid UTF-8.
    {"non_ascii", "{\"type\":\"private_relay_data\",\"connection_id\":\"\xC3\xA9\",\"data_b64\":\"\"}", false},
    {"invalid_utf8", "{\"type\":\"private_relay_data\",\"connection_id\":\"\xFF\",\"data_b64\":\"\"}", false},
    {"control_character", "{\"type\":\"private_relay_data\",\"connection_id\":\"c\",\"data_b64\":\"a\x01\"}", false},
    {"array", R"(["type","private_relay_data"])", false},
    {"missing_colon", R"({"type" "private_relay_data","connection_id":"c","data_b64":""})", false},
    {"trailing_comma", R"({"type":"private_relay_data","connection_id":"c","data_b64":"",})", false},
};

// Long payloads are checked sixteen bytes at a time: a quote, a backslash,
// a control character or a byte above ASCII at any offset must still be seen.
TEST(DataMessageScanLong, EverySpecialByteIsSeenAtEveryOffset) {
  const std::string head = R"({"type":"private_relay_data","connection_id":"c","data_b64":")";
  std::string payload(61, 'Q');
  const std::string text = head + payload + "\"}";
  auto plain = scanDataMessage(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->dataB64, payload);
  for (char special : {'\\', '\x1f', '\n', '\x80', '\xff'}) {
    for (std::size_t at = 0; at < payload.size(); ++at) {
      std::string bad = payload;
      bad[at] = special;
      EXPECT_FALSE(scanDataMessage(head + bad + "\"}")) << int(special) << " at " << at;
    }
  }
  for (std::size_t at = 0; at < payload.size(); ++at) {
    const std::string shorter = head + payload.substr(0, at) + "\"}";
    auto cut = scanDataMessage(shorter);
    ASSERT_TRUE(cut) << at;
    EXPECT_EQ(cut->dataB64.size(), at);
  }
}

TEST(DataMessageEncode, WritesWhatTheGenericEncoderWrites) {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 31 % 256);
  for (std::string payload : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), binary}) {
    boost::json::object fields{
        {"type", "tcp_data"}, {"connection_id", "c<1>\xC3\xA9"}, {"data_b64", base64Encode(payload)}};
    std::string text = encodeDataMessage("tcp_data", "c<1>\xC3\xA9", payload);
    EXPECT_EQ(text, encodeMessage(fields)) << payload.size();
    const std::string plainText = encodeDataMessage("tcp_data", "c-1", payload);
    auto plain = scanDataMessage(plainText);
    ASSERT_TRUE(plain) << payload.size();
    EXPECT_EQ(base64Decode(plain->dataB64), payload);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DataMessageScan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern
