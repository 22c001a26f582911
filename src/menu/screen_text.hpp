#pragma once
// Text measured in terminal columns: one column per code point, colour
// sequences take none.
#include <string>
#include <string_view>

namespace halvern {

// The text cut to at most `width` columns; a cut text ends in "…" and, when
// it carried colour sequences, in the reset so that no colour leaks.
std::string menuTruncate(std::string_view text, int width);

// The UTF-8 form of code points (U+FFFD for a value that has none), and back
// (an invalid byte becomes U+FFFD).
std::string toUTF8(std::u32string_view text);
std::u32string fromUTF8(std::string_view text);

}  // namespace halvern
