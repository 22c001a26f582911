#pragma once
// Small local services for end-to-end tests: Python scripts that listen on a
// loopback port, print it as their first line, and serve until killed.
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace halvern::testing {

// Echoes every connection back, many at once.
extern const char* const kEchoServerScript;

// Runs `python3 -c script args...` and waits for the port it prints first
// (empty if it printed none in time).
std::unique_ptr<ChildProcess> startScriptService(const char* script, const Env& env, std::string& port,
                                                 const std::vector<std::string>& args = {});

// A loopback TCP port that was free a moment ago, outside the ephemeral range.
int freeLoopbackPort();

}  // namespace halvern::testing
