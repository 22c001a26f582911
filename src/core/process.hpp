#pragma once
// Running another program directly, without a shell: found on the search
// path, given its arguments as they are, its output captured. Blocking: call
// it on the worker pool.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvern {

// The full path of an executable named on PATH, or "" when there is none. A
// name with a "/" is taken as it is.
std::string lookPath(std::string_view name);

enum class CaptureOutput {
  StdoutOnly,  // standard error goes to the null device
  Combined,    // standard error interleaved with standard output
};

struct CommandOutput {
  std::string output;
  // "exit status N", "signal: NAME" or why it could not start; empty on exit 0.
  Error err;
};

// Runs argv (argv[0] a path) with standard input from the null device.
// Output beyond 1 MiB is read and dropped.
CommandOutput runProgram(const std::vector<std::string>& argv, CaptureOutput capture);

}  // namespace halvern
