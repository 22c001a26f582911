#pragma once
// The shell completions and the man page, generated at build time from the
// command table and the usage text so that they cannot drift from them.
#include <map>
#include <string>
#include <vector>

namespace halvern {

// The commands a user may type (the table's, but the internal ones that
// begin with "_"), each with the flags its usage forms name, in order.
std::map<std::string, std::vector<std::string>> documentedCommands();

std::string bashCompletion();
std::string zshCompletion();
// roff source of halvern(1).
std::string manPage();

}  // namespace halvern
