// The control channel's envelope and URL rules.
#include "channel/envelope.hpp"

#include <gtest/gtest.h>

#include "channel/ws_url.hpp"
#include "core/encoding.hpp"

namespace halvern {
namespace {

TEST(Envelope, EncodesCompactJSONWithHTMLEscapesAndOneLineFeed) {
  boost::json::object message{{"type", "http_response"}, {"body", "<a href=\"x\">&</a>"}};
  std::string text = encodeMessage(message);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_NE(text.find(R"(\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e)"), std::string::npos) << text;
  auto back = decodeMessage(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(messageType(*back), "http_response");
}

TEST(Envelope, Base64MemberIsWrittenLikeAnyOtherMember) {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 31 % 256);
  for (std::string payload : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), binary}) {
    boost::json::object fields{{"type", "tcp_data"}, {"connection_id", "c<1>"}};
    std::string fast = encodeMessageWithBase64(fields, "data_b64", payload);
    fields["data_b64"] = base64Encode(payload);
    EXPECT_EQ(fast, encodeMessage(fields)) << payload.size();
  }
  EXPECT_EQ(encodeMessageWithBase64({}, "k", "x"), "{\"k\":\"eA==\"}\n");
}

TEST(Envelope, DecodingNeedsOneObject) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
  } cases[] = {
      {R"({"type":"hello","session_id":7})", true, "hello"},
      {R"({"type":5})", true, ""},  // a type that is not a string matches nothing
      {"null", true, ""},
      {"[1,2]", false, ""},
      {"\"hello\"", false, ""},
      {"{\"type\":", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.text;
    if (m.ok()) {
      EXPECT_EQ(messageType(*m), c.type) << c.text;
    }
  }
  EXPECT_EQ(decodeMessage("[1]").error().message(), "json: cannot unmarshal array into value of type message");
}

TEST(Envelope, HelloSessionIDReadsNumbersAndRefusesMissingOnes) {
  EXPECT_EQ(helloSessionID(*decodeMessage(R"({"type":"hello","session_id":7})")), "7");
  EXPECT_EQ(helloSessionID(*decodeMessage(R"({"type":"hello","session_id":"s1"})")), "s1");
  EXPECT_EQ(helloSessionID(*decodeMessage(R"({"type":"hello"})")), "");
  EXPECT_EQ(helloSessionID(*decodeMessage(R"({"type":"hello","session_id":null})")), "");
}

TEST(WebsocketURL, SchemesAndPaths) {
  struct Case {
    const char* server;
    const char* session;
    const char* url;
  } cases[] = {
      {"https://api.example.com", "", "wss://api.example.com/v1/agent/connect"},
      {"http://127.0.0.1:8080/base", "", "ws://127.0.0.1:8080/base/v1/agent/connect"},
      {"HTTPS://api.example.com/", "", "wss://api.example.com//v1/agent/connect"},
      {"ftp://x", "", "ftp://x/v1/agent/connect"},
      {"http://h", "a b&c", "ws://h/v1/agent/connect?session_id=a+b%26c"},
  };
  for (const auto& c : cases) {
    auto url = agentConnectURL(c.server, c.session);
    ASSERT_TRUE(url.ok()) << c.server;
    EXPECT_EQ(*url, c.url);
  }
  EXPECT_FALSE(agentConnectURL("http://[::1", "").ok());
}

}  // namespace
}  // namespace halvern
