#pragma once
#include <string>
#include <vector>

namespace halvern {

// Lets flags follow positional arguments: every argument beginning with "-"
// (and, when it has no "=", the next argument unless that begins with "-")
// moves to the front, keeping order; the rest follow.
std::vector<std::string> normalizeCLIArgs(const std::vector<std::string>& args);

}  // namespace halvern
