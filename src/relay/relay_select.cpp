#include "relay/relay_select.hpp"

#include "core/strings.hpp"
#include "core/url.hpp"
#include "relay/relay_probe.hpp"

namespace halvern {

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

namespace {

// A server reached over TLS is never exchanged for a relay without it: the
// token would travel in clear text.
bool downgradesFrom(const std::string& server, const std::string& relay) {
  auto from = parseURL(trimSpace(server));
  if (!from || from->scheme != "https") return false;
  auto to = parseURL(trimSpace(relay));
  return !to || to->scheme != "https";
}

}  // namespace

asio::awaitable<std::vector<RelayNode>> measureRelayNodes(CommandEnv& env, std::vector<RelayNode> nodes,
                                                          std::string server, ContextPtr parent) {
  std::vector<RelayNode> measured;
  if (nodes.empty()) co_return measured;
  // Strictly one node after another: parallel probes would disturb each other.
  for (const auto& node : nodes) {
    if (parent && parent->done()) co_return measured;
    if (!node.Enabled || trimSpace(node.APIURL).empty() || downgradesFrom(server, node.APIURL)) continue;
    auto probe = probeRelayNodeFn();
    auto result = co_await probe(env, parent, withoutTrailingSlash(node.APIURL));
    if (!result.ok) continue;
    RelayNode copy = node;
    copy.LatencyMS = result.latencyMS;
    measured.push_back(std::move(copy));
  }
  if (measured.empty() && !server.empty() && !(parent && parent->done())) {
    std::string base = withoutTrailingSlash(server);
    auto probe = probeRelayNodeFn();
    auto result = co_await probe(env, parent, base);
    if (result.ok) {
      RelayNode fallback;
      fallback.NodeID = "default";
      fallback.Region = "unknown";
      fallback.Name = "Configured server";
      fallback.APIURL = base;
      fallback.Enabled = true;
      fallback.LatencyMS = result.latencyMS;
      measured.push_back(std::move(fallback));
    }
  }
  co_return measured;
}

const RelayNode* fastestRelay(const std::vector<RelayNode>& measured) {
  const RelayNode* best = nullptr;
  for (const auto& node : measured) {
    if (!best || node.LatencyMS < best->LatencyMS) best = &node;  // ties keep the earlier node
  }
  return best;
}

asio::awaitable<Options> selectRelayOptions(CommandEnv& env, Options opts, ContextPtr parent) {
  VersionResponse version;
  if (co_await fetchVersion(env, opts.Server, opts.Token, version)) co_return opts;
  auto measured = co_await measureRelayNodes(env, std::move(version.RelayNodes), opts.Server, parent);
  const RelayNode* best = fastestRelay(measured);
  if (!best || trimSpace(best->APIURL).empty()) co_return opts;
  opts.Server = withoutTrailingSlash(best->APIURL);
  co_return opts;
}

}  // namespace halvern
