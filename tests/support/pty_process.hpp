#pragma once
// Runs a binary with its standard output on a pseudo-terminal (so that it
// decides to colour its output) and its standard error on a pipe. Output
// post-processing is switched off on the terminal, so the bytes arrive as the
// program wrote them.
#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace halvern::testing {

ProcessResult runInPty(const std::vector<std::string>& argv, const Env& env,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace halvern::testing
