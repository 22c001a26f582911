#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_env.hpp"

namespace halvern {

// The operation for a command word (exact, case-sensitive), or nullptr.
const CommandFn* findCommand(std::string_view name);
// Whether the command takes --json (src/cli/json_output.hpp).
// Whether the command takes --metrics ADDR.
bool commandHasMetricsEndpoint(std::string_view name);
// Whether the command takes --log-format text|json (src/cli/log_format.hpp).
bool commandHasLogFormat(std::string_view name);
bool commandHasJsonOutput(std::string_view name);
// Every command word, sorted.
std::vector<std::string> commandNames();

}  // namespace halvern
