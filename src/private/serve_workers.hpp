#pragma once
// What `serve` runs side by side: one public tunnel session per public
// service of the configuration file and the hosting runtime for the private
// ones. The first worker to end stops all the others.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/context.hpp"
#include "private/app_config.hpp"
#include "state/options.hpp"
#include "tunnel/tunnel_session.hpp"

namespace halvern {

using ServeWorker = std::function<asio::awaitable<Error>(ContextPtr ctx)>;

// Runs every worker at once under a context of their own, cancelled as soon
// as the first one ends; returns the first error in the order they ended.
asio::awaitable<Error> runServeWorkers(ContextPtr ctx, std::vector<ServeWorker> workers);

// A public tunnel session for a validated public entry of the configuration
// file, ready for runContext. Its meter never pins ("auto" shows plain lines).
std::shared_ptr<TunnelSession> newPublicServiceSession(CommandEnv& env, const Options& opts,
                                                       const std::string& configPath, const std::string& meterMode,
                                                       const PrivateServiceEntry& entry, ReadinessPart readiness = {});

}  // namespace halvern
