#pragma once
// Uses of GET /v1/version by the commands: the daily version warning, the
// STUN list and the `version` command.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/error.hpp"

namespace halvern {

// How often the warning asks the server: at most once a day.
inline constexpr std::int64_t kVersionCheckIntervalSeconds = 86400;

// The Unix time the version warning runs with; tests may replace it.
std::function<std::int64_t()>& versionCheckClock();

// Warns on standard error when a newer client exists. Asks the server at most
// once per 24 hours (memo in private_state.json); never fails.
asio::awaitable<void> maybeWarnVersion(CommandEnv& env, std::string server, std::string token);

// The configured list when it is not empty, else the server's, else none.
asio::awaitable<std::vector<std::string>> serverStunServers(CommandEnv& env, std::string server, std::string token,
                                                            std::vector<std::string> configured);

// `version`: the client and the latest version.
asio::awaitable<Error> cmdVersion(CommandEnv& env, std::vector<std::string> args);

}  // namespace halvern
