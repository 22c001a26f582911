/*
 * Allocates the options before binding the flags, so the addresses handed to the flag set survive
 * the ownership transfer.
 */
#include "cli/global_flags.hpp"

namespace halvern {

std::unique_ptr<Options> addGlobalFlags(FlagSet& flags) {
  auto options = std::make_unique<Options>();
  flags.stringFlag("server", &options->Server, "", "Halvern API server URL");
  flags.secretStringFlag("token", &options->Token, "", "Override saved agent token");
  return options;
}

}  // namespace halvern
