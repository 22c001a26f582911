#pragma once
// White-space-separated fields of a line of a tool's output or a text file.
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

// The pieces between runs of white space; none for blank text.
std::vector<std::string> splitFields(std::string_view text);

}  // namespace halvern
