#include "relay/network_status.hpp"

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "relay/relay_select.hpp"
#include "version/version_response.hpp"

namespace halvern {

asio::awaitable<void> printNetworkStatus(CommandEnv& env, std::string server, std::string token) {
  const Palette& c = colors();
  VersionResponse version;
  if (auto err = co_await fetchVersion(env, server, token, version)) {
    writeErr(coloredLine(c.warn, "network status unavailable: " + err.message()));
    co_return;
  }
  if (!version.StunServers.empty()) labelValue("STUN", join(version.StunServers, ", "));
  auto measured = co_await measureRelayNodes(env, std::move(version.RelayNodes), server);
  if (measured.empty()) {
    writeErr(coloredLine(c.warn, "relay latency unavailable: no relay completed the HTTP checks"));
  }
  for (const auto& node : measured) {
    std::string label = "Relay " + firstNonEmpty(node.Name, node.Region, node.NodeID);
    std::string value = firstNonEmpty(node.Region, std::string("unknown")) + " " + std::to_string(node.LatencyMS) +
                        " ms (HTTP round trip) " + node.APIURL;
    labelValue(label, value);
  }
}

}  // namespace halvern
