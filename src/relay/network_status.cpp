#include "relay/network_status.hpp"

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "relay/relay_select.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace json = boost::json;

std::string relayDisplayName(const RelayNode& node) { return firstNonEmpty(node.Name, node.Region, node.NodeID); }

std::string relayDisplayRegion(const RelayNode& node) { return firstNonEmpty(node.Region, std::string("unknown")); }

asio::awaitable<Result<NetworkStatus>> fetchNetworkStatus(CommandEnv& env, std::string server, std::string token) {
  VersionResponse version;
  if (auto err = co_await fetchVersion(env, server, token, version)) {
    co_return makeError("network status unavailable: " + err.message());
  }
  NetworkStatus status;
  status.StunServers = std::move(version.StunServers);
  status.Relays = co_await measureRelayNodes(env, std::move(version.RelayNodes), server);
  co_return status;
}

asio::awaitable<void> printNetworkStatus(CommandEnv& env, std::string server, std::string token) {
  const Palette& c = colors();
  auto status = co_await fetchNetworkStatus(env, std::move(server), std::move(token));
  if (!status) {
    writeErr(coloredLine(c.warn, status.error().message()));
    co_return;
  }
  if (!status->StunServers.empty()) labelValue("STUN", join(status->StunServers, ", "));
  if (status->Relays.empty()) {
    writeErr(coloredLine(c.warn, "relay latency unavailable: no relay completed the HTTP checks"));
  }
  for (const auto& node : status->Relays) {
    std::string value =
        relayDisplayRegion(node) + " " + std::to_string(node.LatencyMS) + " ms (HTTP round trip) " + node.APIURL;
    labelValue("Relay " + relayDisplayName(node), value);
  }
}

json::object networkStatusJSON(const NetworkStatus& status) {
  json::array stun;
  for (const auto& s : status.StunServers) stun.emplace_back(s);
  json::array relays;
  for (const auto& node : status.Relays) {
    relays.emplace_back(json::object{{"name", relayDisplayName(node)},
                                     {"region", relayDisplayRegion(node)},
                                     {"node_id", node.NodeID},
                                     {"latency_ms", node.LatencyMS},
                                     {"api_url", node.APIURL}});
  }
  return json::object{{"stun_servers", std::move(stun)}, {"relays", std::move(relays)}};
}

}  // namespace halvern
