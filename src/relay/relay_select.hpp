#pragma once
// Relay selection: measure every enabled relay node the server lists, one
// after another, and talk to the fastest instead of the configured server.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/context.hpp"
#include "state/options.hpp"
#include "version/version_response.hpp"

namespace halvern {

// The measured nodes in reply order, each with LatencyMS set. When no listed
// node answers, the configured server itself, as the node "default".
asio::awaitable<std::vector<RelayNode>> measureRelayNodes(CommandEnv& env, std::vector<RelayNode> nodes,
                                                          std::string server, ContextPtr parent = nullptr);

// The URL without its trailing slashes.
std::string withoutTrailingSlash(std::string url);

// The node with the least latency (the earlier one on a tie); null when none.
const RelayNode* fastestRelay(const std::vector<RelayNode>& measured);

// The server URL of the fastest relay node (trailing "/" removed), or the
// given server when none could be measured; the token passes through.
// Cancelling the parent context stops the measurement.
asio::awaitable<Options> selectRelayOptions(CommandEnv& env, Options opts, ContextPtr parent = nullptr);

}  // namespace halvern
