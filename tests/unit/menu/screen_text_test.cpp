// Cutting text to a number of terminal columns.
#include "menu/screen_text.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

// Runs menuTruncate over a table of texts and widths and compares the exact bytes. The cases fix
// what counts as a column: a code point takes one and an escape sequence none, while the ellipsis
// of a cut text takes the last.
struct Case {
  const char* name;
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
    ::testing::Values(Case{"cut", "abcdef", 4, "abc\u2026"}, Case{"exactly_fits", "abcd", 4, "abcd"},
                      Case{"shorter", "abc", 4, "abc"},
                      Case{"sequence_after_last_column_cuts", "abcd\x1b[0m", 4, "abc\u2026"},
                      Case{"sequence_kept_when_a_column_is_left", "abcd\x1b[0m", 5, "abcd\x1b[0m"},
                      Case{"width_zero", "abcdef", 0, ""}, Case{"empty_width_zero", "", 0, ""},
                      Case{"negative_width", "abc", -3, ""}, Case{"width_one_is_only_the_ellipsis", "ab", 1, "\u2026"},
                      Case{"colour_reset_after_cut", "\x1b[38;5;46mgreen text", 6, "\x1b[38;5;46mgreen\u2026\x1b[0m"},
                      Case{"marker_fits", "\x1b[7m\u203a item\x1b[0m", 20, "\x1b[7m\u203a item\x1b[0m"},
                      Case{"one_column_per_code_point", "h\u00e9llo w\u00f6rld", 5, "h\u00e9ll\u2026"},
                      Case{"invalid_byte_is_one_character",
                           "a\xff"
                           "bcd",
                           3, "a\ufffd\u2026"},
                      Case{"invalid_byte_kept_when_nothing_is_cut", "a\xff", 4, "a\xff"},
                      Case{"unfinished_sequence_takes_no_column", "ab\x1b[1", 3, "ab\x1b[1"},
                      Case{"unfinished_sequence_follows_the_last_column", "ab\x1b[1", 2, "a\u2026"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern
