#pragma once

#include <span>

namespace halvern {

// One line of the usage text: a command form (the command word, coloured
// when printed, and the rest of the line) or a plain line.
struct UsageLine {
  const char* command;  // nullptr for a plain line
  const char* rest;
};

// The lines of the usage text between "Usage" and the links, in order. The
// man page and the shell completions are generated from them.
std::span<const UsageLine> usageLines();

// Writes the usage text to standard output.
void printUsage();

}  // namespace halvern
