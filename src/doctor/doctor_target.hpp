#pragma once
// `halvern doctor <service>`: one real direct try to a service, as `connect
// --connection-mode direct` makes it but with no local listener, shown step
// by step, and judged with one reason and what to do about it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/error.hpp"
#include "private/app_config.hpp"
#include "state/options.hpp"

namespace halvern {

// How long the hosting side has to turn the proof down before the try
// counts as accepted: its wait for the authorization, and some margin.
inline constexpr std::chrono::seconds kDoctorProofWait{7};

asio::awaitable<Error> doctorTarget(CommandEnv& env, const Options& opts, const AppConfig& cfg,
                                    std::vector<std::string> target, bool asJson);

}  // namespace halvern
