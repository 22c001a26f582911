#include "version/version_response.hpp"

#include "core/json.hpp"

namespace halvern {

Error RelayNode::decode(const json::value& value, RelayNode& out) {
  JsonFields fields(value, "relayNode");
  fields.read("node_id", out.NodeID)
      .read("region", out.Region)
      .read("name", out.Name)
      .read("api_url", out.APIURL)
      .read("http_domain", out.HTTPDomain)
      .read("tcp_host", out.TCPHost)
      .read("stun_servers", out.StunServers)
      .read("enabled", out.Enabled);
  return fields.error();
}

Error VersionResponse::decode(const json::value& value, VersionResponse& out) {
  JsonFields fields(value, "versionResponse");
  fields.read("latest_version", out.LatestVersion)
      .read("stun_servers", out.StunServers)
      .records("relay_nodes", out.RelayNodes)
      .read("downloads", out.Downloads);
  return fields.error();
}

asio::awaitable<Error> fetchVersion(CommandEnv& env, const std::string& server, const std::string& token,
                                    VersionResponse& out) {
  co_return co_await env.api.requestInto(server, token, "GET", kVersionPath, std::nullopt, out);
}

}  // namespace halvern
