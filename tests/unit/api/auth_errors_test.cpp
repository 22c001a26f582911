/*
 * Pins down how authentication failures are worded and which errors become a TerminalAuthError.
 * The first table feeds raw text to authFailureMessage; the other two check
 * classifyTerminalAuthError on whole errors and classifyHandshakeError on a failed websocket dial
 * with its optional response. Terminal rows there expect the same wording as the first table.
 */
#include "api/auth_errors.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Known causes are recognised whatever their case or surrounding whitespace. Other text is passed
// on trimmed, so "  nope  " gives "nope", and blank text gets a general message.
TEST(AuthFailureMessageTest, Table) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Token REVOKED by admin", "token is no longer valid (revoked)"},
      {"missing bearer token", "token is missing; run `halvern login <agent-token>`"},
      {" Invalid Agent Token\n", "token is invalid; run `halvern login <agent-token>` with a valid token"},
      {"invalid token", "token is invalid; run `halvern login <agent-token>` with a valid token"},
      {"  nope  ", "nope"},
      {" \n", "authentication failed"},
      {"401 Unauthorized", "401 Unauthorized"},
  };
  for (const auto& c : cases) EXPECT_EQ(authFailureMessage(c.text), c.message) << c.text;
}

// A status outranks the text: 500 with "invalid token" stays retryable, while 401 is terminal even
// when its text names no known cause. Without a status the text decides, also behind a prefix such
// as "dial: ". Wrapping does not hide a terminal error, and its prefix is dropped from the
// message.
TEST(ClassifyTerminalAuthErrorTest, Table) {
  struct Case {
    Error in;
    bool terminal;
    std::string message;
  } cases[] = {
      {makeAPIStatusError(403, "the token has been REVOKED"), true, "token is no longer valid (revoked)"},
      {makeAPIStatusError(401, "401 Unauthorized"), true, "401 Unauthorized"},
      {makeAPIStatusError(500, "invalid token"), false, "invalid token"},
      {wrapError("register", makeAPIStatusError(401, "invalid agent token")), true,
       "token is invalid; run `halvern login <agent-token>` with a valid token"},
      {makeError("dial: invalid agent token"), true,
       "token is invalid; run `halvern login <agent-token>` with a valid token"},
      {makeError("connection refused"), false, "connection refused"},
      {wrapError("outer", makeTerminalAuthError("inner")), true, "inner"},
  };
  for (const auto& c : cases) {
    Error out = classifyTerminalAuthError(c.in);
    EXPECT_EQ(errorAs<TerminalAuthError>(out) != nullptr, c.terminal) << c.in.message();
    EXPECT_EQ(out.message(), c.message);
  }
  // No error in gives no error out.
  EXPECT_FALSE(classifyTerminalAuthError(Error{}));
  // Retryable errors come back unchanged, kind and all.
  Error status = makeAPIStatusError(502, "bad gateway");
  EXPECT_EQ(classifyTerminalAuthError(status).value(), status.value());
}

// An empty body falls back to the status text for 401, but to the dial error for 502. The 503 row
// shows a trimmed body replacing the dial error's message without making the error terminal.
TEST(ClassifyHandshakeErrorTest, Table) {
  Error dial = makeError("websocket: bad handshake");
  struct Case {
    std::optional<HandshakeResponse> response;
    bool terminal;
    std::string message;
  } cases[] = {
      {HandshakeResponse{401, "401 Unauthorized", ""}, true, "401 Unauthorized"},
      {HandshakeResponse{403, "403 Forbidden", "token revoked\n"}, true, "token is no longer valid (revoked)"},
      {HandshakeResponse{503, "503 Service Unavailable", " maintenance \n"}, false, "maintenance"},
      {HandshakeResponse{502, "502 Bad Gateway", ""}, false, "websocket: bad handshake"},
      {std::nullopt, false, "websocket: bad handshake"},
  };
  for (const auto& c : cases) {
    Error out = classifyHandshakeError(dial, c.response);
    EXPECT_EQ(errorAs<TerminalAuthError>(out) != nullptr, c.terminal) << c.message;
    EXPECT_EQ(out.message(), c.message);
  }
}

}  // namespace
}  // namespace halvern
