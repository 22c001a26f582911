// The UTF-8 reader shared by quoting and service names: which byte runs count
// as one well-formed sequence.
#include <gtest/gtest.h>

#include <string>

#include "core/strings.hpp"

namespace halvern {
namespace {

TEST(Utf8SequenceLengthTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t length;
    char32_t codePoint;  // only read when length > 0
  } cases[] = {
      {"ascii", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
      {"three bytes", "\xE2\x84\xAA", 3, U'\u212A'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"overlong two", "\xC0\x80", 0, 0},
      {"overlong three", "\xE0\x80\x80", 0, 0},
      {"overlong four", "\xF0\x82\x84\xAA", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead F5", "\xF5\x80\x80\x80", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"truncated", "\xE2\x84", 0, 0},
      {"bad continuation", "\xE2\x28\xAA", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = U'?';
    EXPECT_EQ(utf8SequenceLength(c.text, 0, cp), c.length) << c.name;
    // A refused sequence leaves the code point alone: the overlong form of
    // U+212A must not read as that sign.
    EXPECT_EQ(cp, c.length ? c.codePoint : U'?') << c.name;
  }
  char32_t cp = 0;
  EXPECT_EQ(utf8SequenceLength("x\xC3\xA9", 1, cp), 2u);
  EXPECT_EQ(cp, U'\u00E9');
}

TEST(QuoteTest, InvalidBytesAreEscapedOneByOne) {
  EXPECT_EQ(quote("a\"b\\\n"), R"("a\"b\\\n")");
  EXPECT_EQ(quote("\xC3\xA9"), "\"\xC3\xA9\"");
  EXPECT_EQ(quote("\xC0\x80"), R"("\xc0\x80")");
  EXPECT_EQ(quote("\xED\xA0\x80"), R"("\xed\xa0\x80")");
}

}  // namespace
}  // namespace halvern
