#include "version/version_response.hpp"

#include "core/json.hpp"

namespace halvern {

Error RelayNode::decode(const json::value& value, RelayNode& out) {
  JsonFields fields(value, "relayNode");
  if (!fields.object()) return fields.error();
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
  if (!fields.object()) return fields.error();
  fields.read("latest_version", out.LatestVersion)
      .read("stun_servers", out.StunServers)
      .records("relay_nodes", out.RelayNodes);
  if (auto err = fields.error()) return err;
  if (auto* downloads = fields.object()->if_contains("downloads"); downloads && !downloads->is_null()) {
    if (!downloads->is_object()) {
      return makeError("json: cannot unmarshal " + std::string(jsonKindName(*downloads)) +
                       " into field versionResponse.downloads of type map[string]string");
    }
    out.Downloads.clear();
    for (const auto& [key, v] : downloads->get_object()) {
      if (v.is_null()) {
        out.Downloads[std::string(key)] = "";
        continue;
      }
      if (!v.is_string()) {
        return makeError("json: cannot unmarshal " + std::string(jsonKindName(v)) +
                         " into field versionResponse.downloads of type string");
      }
      out.Downloads[std::string(key)] = std::string(v.get_string());
    }
  }
  return {};
}

asio::awaitable<Error> fetchVersion(CommandEnv& env, const std::string& server, const std::string& token,
                                    VersionResponse& out) {
  co_return co_await env.api.requestInto(server, token, "GET", kVersionPath, std::nullopt, out);
}

}  // namespace halvern
