#pragma once
// The process's own argument vector, as every local user can read it in the
// process list (/proc/PID/cmdline). Secrets given as arguments are
// overwritten in place once they have been read.
#include <string_view>

namespace halvern {

// Called once by main with its own argc and argv.
void rememberProcessArguments(int argc, char** argv);
// Overwrites every argument equal to secret, and the value part of every
// "name=secret" argument, with "x" characters. Without remembered
// arguments (in tests) or for an empty secret it does nothing.
void concealProcessArgument(std::string_view secret);

}  // namespace halvern
