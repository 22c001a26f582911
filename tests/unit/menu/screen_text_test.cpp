// Cutting text to a number of terminal columns.
#include <gtest/gtest.h>

#include "menu/screen_text.hpp"

namespace halvern {
namespace {

struct Case {
  const char* text;
  int width;
  const char* want;
};

class MenuTruncate : public ::testing::TestWithParam<Case> {};

TEST_P(MenuTruncate, CutsToTheWidth) {
  EXPECT_EQ(menuTruncate(GetParam().text, GetParam().width), GetParam().want)
      << "text " << GetParam().text << " width " << GetParam().width;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MenuTruncate,
    ::testing::Values(Case{"abcdef", 4, "abc\u2026"},                      // cut
                      Case{"abcd", 4, "abcd"},                             // exactly fits
                      Case{"abc", 4, "abc"},                               // shorter
                      Case{"abcd\x1b[0m", 4, "abc\u2026"},                 // a sequence after the last column cuts
                      Case{"abcd\x1b[0m", 5, "abcd\x1b[0m"},               // but not when a column is left
                      Case{"abcdef", 0, ""}, Case{"", 0, ""}, Case{"abc", -3, ""},
                      Case{"ab", 1, "\u2026"},                             // width 1: only the ellipsis
                      Case{"\x1b[38;5;46mgreen text", 6, "\x1b[38;5;46mgreen\u2026\x1b[0m"},
                      Case{"\x1b[7m\u203a item\x1b[0m", 20, "\x1b[7m\u203a item\x1b[0m"},
                      Case{"h\u00e9llo w\u00f6rld", 5, "h\u00e9ll\u2026"},  // one column per code point
                      Case{"a\xff" "bcd", 3, "a\ufffd\u2026"},            // an invalid byte is one character
                      Case{"a\xff", 4, "a\xff"},                           // kept as it was when nothing is cut
                      Case{"ab\x1b[1", 3, "ab\x1b[1"},                    // an unfinished sequence takes no column
                      Case{"ab\x1b[1", 2, "a\u2026"}));                    // but follows the last column

}  // namespace
}  // namespace halvern
