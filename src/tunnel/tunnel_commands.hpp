#pragma once
// The `http` and `tcp` commands and the small helpers they share with the
// menu and the public services of the configuration file.
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_env.hpp"
#include "core/result.hpp"

namespace halvern {

asio::awaitable<Error> cmdHTTP(CommandEnv& env, CommandArgs args);
asio::awaitable<Error> cmdTCP(CommandEnv& env, CommandArgs args);

// "8080" -> "http://127.0.0.1:8080"; "localhost:8080" -> "http://localhost:8080";
// "http://..." and "https://..." stay as they are.
std::string normalizeHTTPArg(std::string_view arg);

struct AccessConfig {
  std::string mode;
  std::vector<std::string> allowed;
};
Result<AccessConfig> validateAccessConfig(std::string_view mode, const std::vector<std::string>& entries);

// "halvern-" and 8 random lower-case letters and digits.
std::string randomSubdomain();

}  // namespace halvern
