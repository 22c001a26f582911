#pragma once
// The start every read-only private command shares: the global flags,
// --config and --json parsed, the configuration loaded, server and token
// resolved.
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/result.hpp"
#include "private/app_config.hpp"
#include "state/options.hpp"

namespace halvern {

struct PrivateCommandSetup {
  Options options;  // server and token, resolved
  AppConfig config;
  std::vector<std::string> args;  // what follows the flags
  bool asJson = false;
};

// A failure after the flags were read is already in the form --json asks for.
Result<PrivateCommandSetup> setUpPrivateCommand(const std::string& name, const CommandArgs& args);

// `err` as the command's output form asks: the JSON error document or the plain error.
Error privateCommandFailure(const PrivateCommandSetup& setup, Error err);

}  // namespace halvern
