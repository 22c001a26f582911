#pragma once
#include <string_view>

#include "cli/command_env.hpp"

namespace halvern {

// The operation for a command word (exact, case-sensitive), or nullptr.
const CommandFn* findCommand(std::string_view name);

}  // namespace halvern
