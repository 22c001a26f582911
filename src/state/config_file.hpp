#pragma once
// The saved credentials, config.json: {"server": ..., "token": ...}.
#include <string>

#include "core/result.hpp"

namespace halvern {

struct Config {
  std::string Server;
  std::string Token;
};

// The built-in default API server URL and public base domain (build settings).
const std::string& defaultServerURL();
const std::string& builtinPublicDomain();

// A missing file gives the default server and an empty token.
Result<Config> loadConfig();
// Always owner-only: the file holds the token.
Error saveConfig(const std::string& server, const std::string& token);
Error deleteConfig();

}  // namespace halvern
