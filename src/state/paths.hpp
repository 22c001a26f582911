#pragma once
// Where the per-user files live: $APPDATA, else $XDG_CONFIG_HOME, else
// $HOME/.config, joined with "Halvern".
#include <string>

#include "core/result.hpp"

namespace halvern {

Result<std::string> configBaseDir();
Result<std::string> clientDir();  // base directory + "Halvern"
Result<std::string> configPath();
Result<std::string> sessionStatePath(const std::string& key);
Result<std::string> privateStatePath();

}  // namespace halvern
