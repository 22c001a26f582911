#pragma once
// The `serve` command: this machine's private services (from the
// configuration file or one given by flags) through the hosting runtime,
// and the file's public services as public tunnels beside it.
#include <boost/asio/awaitable.hpp>

#include "cli/command_env.hpp"
#include "core/context.hpp"
#include "core/service_readiness.hpp"
#include "private/direct_path.hpp"

namespace halvern {

asio::awaitable<Error> cmdServe(CommandEnv& env, CommandArgs args);
// Flags, validation, then the workers, until ctx ends or the first worker does.
// Each worker reports to readiness when one is given (one part per worker).
asio::awaitable<Error> runPrivateServe(CommandEnv& env, ContextPtr ctx, CommandArgs args,
                                       DirectServerStarter startDirect = {},
                                       std::shared_ptr<ServiceReadiness> readiness = nullptr);

}  // namespace halvern
