#pragma once
// Text measured in terminal columns: one column per code point, colour
// sequences take none.
#include <string>
#include <string_view>

namespace halvern {

// The text cut to at most `width` columns; a cut text ends in "…" and, when
// it carried colour sequences, in the reset so that no colour leaks.
std::string menuTruncate(std::string_view text, int width);

}  // namespace halvern
