#include "api/api_client.hpp"
#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/json_output.hpp"
#include "core/strings.hpp"
#include "state/options.hpp"
#include "version/version_check.hpp"
#include "version/version_response.hpp"

namespace halvern {

namespace {

// {"client_version", "latest_version"}; a failed check is the error document.
asio::awaitable<Error> showVersionJSON(CommandEnv& env, const Options& opts) {
  VersionResponse version;
  if (auto err = co_await fetchVersion(env, opts.Server, opts.Token, version)) {
    co_return writeJsonError(makeError("version check failed: " + err.message()));
  }
  boost::json::object doc{{"client_version", kClientVersion},
                          {"latest_version", firstNonEmpty(version.LatestVersion, std::string("unknown"))}};
  writeJsonDocument(doc);
  co_return Error{};
}

}  // namespace

asio::awaitable<Error> cmdVersion(CommandEnv& env, std::vector<std::string> args) {
  FlagSet flags("version");
  auto flagOpts = addGlobalFlags(flags);
  bool asJson = false;
  if (auto err = parseFlagsWithJson(flags, normalizeCLIArgs(args), asJson)) co_return err;
  auto resolved = resolveOptions(*flagOpts);
  if (!resolved) co_return asJson ? writeJsonError(resolved.error()) : resolved.error();
  const Options& opts = resolved->effective;
  if (asJson) co_return co_await showVersionJSON(env, opts);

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
