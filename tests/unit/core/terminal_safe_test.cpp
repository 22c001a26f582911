// Text from the server or a peer on its way to a terminal: nothing in it may
// start an escape sequence or break the line, and readable text stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "api/auth_errors.hpp"
#include "core/strings.hpp"
#include "direct/quic_errors.hpp"

namespace halvern {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(TerminalSafeStringsTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", "laptop/ssh", "laptop/ssh"},
      {"empty", "", ""},
      {"CSI", "a\x1b[2Jb", "a" + kR + "[2Jb"},
      {"OSC title with BEL", "\x1b]0;owned\x07x", kR + "]0;owned" + kR + "x"},
      {"OSC with ST", "\x1b]2;t\x1b\\", kR + "]2;t" + kR + "\\"},
      {"line feed and carriage return", "ok\r\nfake line", "ok" + kR + kR + "fake line"},
      {"tab and NUL", std::string("a\tb\0c", 5), "a" + kR + "b" + kR + "c"},
      {"DEL", "a\x7f", "a" + kR},
      {"C1 CSI as UTF-8",
       "\xC2\x9B"
       "31m",
       kR + "31m"},
      {"C1 first and last", "\xC2\x80\xC2\x9F", kR + kR},
      {"raw C1 byte",
       "\x9b"
       "2J",
       kR + "2J"},
      {"no-break space kept", "\xC2\xA0", "\xC2\xA0"},
      {"accents kept", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"CJK and emoji kept", "\xE6\x9C\xBA\xF0\x9F\x98\x80", "\xE6\x9C\xBA\xF0\x9F\x98\x80"},
      {"overlong ESC", "\xC0\x9B", kR + kR},
      {"truncated sequence", "a\xE2\x84", "a" + kR + kR},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.text), c.want) << c.name;
}

// The error values that carry another side's words defuse them themselves.
TEST(TerminalSafeStringsTest, ErrorsQuotingAPeerOrTheServer) {
  EXPECT_EQ(makeQuicCloseError(QuicCloseError::Kind::Application, true, 0x101, "full\x1b]0;t\x07").message(),
            "connection closed by peer with application error 0x101: full" + kR + "]0;t" + kR);
  EXPECT_EQ(makeAPIStatusError(502, "bad\x1b[2Jgateway").message(), "bad" + kR + "[2Jgateway");
}

TEST(QuoteTest, C1ControlsAreEscapedAsCodePoints) {
  EXPECT_EQ(quote("\xC2\x9B"
                  "2J\x1b"),
            R"("\u009b2J\x1b")");
  EXPECT_EQ(quote("\xC2\xA0"), "\"\xC2\xA0\"");
}

}  // namespace
}  // namespace halvern
