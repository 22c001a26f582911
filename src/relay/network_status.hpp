#pragma once
// The network block of `status`: the server's STUN servers and the measured
// relay nodes.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/command_env.hpp"

namespace halvern {

// STUN servers, relay latencies; failures are notices on standard error.
asio::awaitable<void> printNetworkStatus(CommandEnv& env, std::string server, std::string token);

}  // namespace halvern
