#include "api/api_client.hpp"
#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "core/strings.hpp"
#include "state/options.hpp"
#include "version/version_check.hpp"
#include "version/version_response.hpp"

namespace halvern {

asio::awaitable<Error> cmdVersion(CommandEnv& env, std::vector<std::string> args) {
  FlagSet flags("version");
  auto flagOpts = addGlobalFlags(flags);
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  auto resolved = resolveOptions(*flagOpts);
  if (!resolved) co_return resolved.error();
  const Options& opts = resolved->effective;

  title("Halvern Version");
  labelValue("Client", kClientVersion);
  VersionResponse version;
  if (auto err = co_await fetchVersion(env, opts.Server, opts.Token, version)) {
    writeErr(coloredLine(colors().warn, "version check failed: " + err.message()));
    co_return Error{};
  }
  labelValue("Latest", firstNonEmpty(version.LatestVersion, std::string("unknown")));
  co_return Error{};
}

}  // namespace halvern
