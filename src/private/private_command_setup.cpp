#include "private/private_command_setup.hpp"

#include "cli/args.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/json_output.hpp"

namespace halvern {

Result<PrivateCommandSetup> setUpPrivateCommand(const std::string& name, const CommandArgs& args) {
  FlagSet flags(name);
  auto options = addGlobalFlags(flags);
  std::string configPath;
  flags.stringFlag("config", &configPath, "", "YAML config path");
  PrivateCommandSetup setup;
  if (auto err = parseFlagsWithJson(flags, normalizeCLIArgs(args), setup.asJson)) return err;
  auto loaded = loadAppConfig(configPath);
  if (!loaded) return privateCommandFailure(setup, loaded.error());
  auto resolved = resolvePrivateOptions(options.get(), loaded->config);
  if (!resolved) return privateCommandFailure(setup, resolved.error());
  setup.options = std::move(*resolved);
  setup.config = std::move(loaded->config);
  setup.args = flags.args();
  return setup;
}

Error privateCommandFailure(const PrivateCommandSetup& setup, Error err) {
  return setup.asJson ? writeJsonError(std::move(err)) : err;
}

}  // namespace halvern
