#pragma once
// The network block of `status`: the server's STUN servers and the relay
// nodes as measured from here, for the human form and the JSON form alike.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/result.hpp"
#include "version/version_response.hpp"

namespace halvern {

struct NetworkStatus {
  std::vector<std::string> StunServers;
  std::vector<RelayNode> Relays;  // measured, in the order measured; may be empty
};

// Fails only when GET /v1/version does ("network status unavailable: ...").
asio::awaitable<Result<NetworkStatus>> fetchNetworkStatus(CommandEnv& env, std::string server, std::string token);

// How a measured node is named and placed: the first non-blank of name,
// region and node ID; the region or "unknown".
std::string relayDisplayName(const RelayNode& node);
std::string relayDisplayRegion(const RelayNode& node);

// STUN servers, relay latencies; failures are notices on standard error.
asio::awaitable<void> printNetworkStatus(CommandEnv& env, std::string server, std::string token);

// {"stun_servers": [...], "relays": [{"name", "region", "node_id", "latency_ms", "api_url"}]}
boost::json::object networkStatusJSON(const NetworkStatus& status);

}  // namespace halvern
