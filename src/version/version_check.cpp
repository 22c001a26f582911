#include "version/version_check.hpp"

#include <ctime>

#include "api/api_client.hpp"
#include "cli/console.hpp"
#include "core/strings.hpp"
#include "state/private_state.hpp"
#include "version/version_compare.hpp"
#include "version/version_response.hpp"

namespace halvern {

std::function<std::int64_t()>& versionCheckClock() {
  static std::function<std::int64_t()> clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  return clock;
}

asio::awaitable<void> maybeWarnVersion(CommandEnv& env, std::string server, std::string token) {
  auto state = co_await env.pool.run([] { return loadPrivateState(); });
  if (!state) co_return;
  std::int64_t now = versionCheckClock()();
  // A clock set back before the last check also waits: the difference is negative.
  if (now - state->LastVersionCheckAt < kVersionCheckIntervalSeconds) co_return;

  VersionResponse version;
  if (co_await fetchVersion(env, server, token, version)) co_return;

  PrivateState updated = *state;
  updated.LastVersionCheckAt = now;
  updated.LastVersionCheckValue = version.LatestVersion;
  co_await env.pool.run([&updated] { return savePrivateState(updated); });

  if (versionLess(kClientVersion, version.LatestVersion)) {
    writeErr(coloredLine(colors().warn,
                         "Halvern " + version.LatestVersion + " is available; this client is " + kClientVersion));
  }
}

asio::awaitable<std::vector<std::string>> serverStunServers(CommandEnv& env, std::string server, std::string token,
                                                            std::vector<std::string> configured) {
  if (!configured.empty()) co_return configured;
  VersionResponse version;
  if (co_await fetchVersion(env, server, token, version)) co_return std::vector<std::string>{};
  co_return version.StunServers;
}

}  // namespace halvern
