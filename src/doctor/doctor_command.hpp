#pragma once
// `halvern doctor`: this machine's side of a direct connection in one
// screen (UDP to the STUN servers, candidates and NAT mapping, port mapping,
// relay latencies, UDP buffer limits, clock) and a verdict.
#include <boost/asio/awaitable.hpp>

#include "cli/command_env.hpp"
#include "core/error.hpp"

namespace halvern {

asio::awaitable<Error> cmdDoctor(CommandEnv& env, CommandArgs args);

}  // namespace halvern
