#include "tunnel/tunnel_state_json.hpp"

#include "cli/json_output.hpp"
#include "core/url.hpp"
#include "relay/network_status.hpp"
#include "state/connect_status.hpp"
#include "state/options.hpp"

namespace halvern {

namespace json = boost::json;

namespace {

json::array recordsJSON(const std::vector<TunnelRecord>& records) {
  json::array out;
  for (const auto& r : records) out.emplace_back(tunnelRecordJSON(r));
  return out;
}

}  // namespace

json::object tunnelRecordJSON(const TunnelRecord& r) {
  bool http = r.Kind == "http";
  json::array allowed;
  for (const auto& a : r.AllowedSources) allowed.emplace_back(a);
  return json::object{
      {"id", r.ID},
      {"status", r.Status},
      {"public", http ? r.URL : r.Address},
      {"local", http ? r.LocalURL : joinHostPort(r.LocalHost, r.LocalPort)},
      {"session", r.SessionID},
      {"session_label", r.SessionLabel},
      {"session_connected", r.SessionConnected},
      {"access", r.AccessMode},
      {"allowed_sources", std::move(allowed)},
      {"locked_ip", r.LockedIP},
      {"live_connections", r.LiveCount},
  };
}

asio::awaitable<Error> showTunnelStateJSON(CommandEnv& env, const ResolvedOptions& resolved, const Options& flags,
                                           TunnelStateForm form) {
  const Options& opts = resolved.effective;
  std::string domain = domainFromServer(opts.Server);
  json::object doc{
      {"server", opts.Server},
      {"saved_token", !resolved.saved.Token.empty()},
      {"token_override", !flags.Token.empty()},
      {"privacy", "https://" + domain + "/privacy"},
      {"terms", "https://" + domain + "/terms"},
  };
  if (form == TunnelStateForm::Status) {
    auto network = co_await fetchNetworkStatus(env, opts.Server, opts.Token);
    if (!network) co_return writeJsonError(network.error());
    doc["network"] = networkStatusJSON(*network);
    json::array connects;
    for (const auto& s : liveConnectStatuses()) {
      json::array connections;
      for (const auto& c : s.Connections) {
        connections.push_back(json::object{{"id", c.ID}, {"path", c.Path}, {"reason", c.Reason}});
      }
      connects.push_back(json::object{{"pid", s.PID},
                                      {"target", s.Target},
                                      {"listen", s.Listen},
                                      {"mode", s.Mode},
                                      {"connections", std::move(connections)}});
    }
    doc["private_connections"] = std::move(connects);
  }
  if (opts.Token.empty()) {
    co_return writeJsonError(makeError(kNoTokenNotice));
  }
  ListTunnelResponse list;
  if (auto err = co_await env.api.requestInto(opts.Server, opts.Token, "GET", kTunnelsPath, std::nullopt, list)) {
    co_return writeJsonError(makeError("API error: " + err.message()));
  }
  doc["agent"] = list.Connected ? "online" : "offline";
  doc["connected_sessions"] = list.ConnectedSessionCount;
  doc["http_tunnels"] = json::object{{"active", list.Counts.HTTPActive}, {"limit", list.Limits.HTTPActive}};
  doc["tcp_tunnels"] = json::object{{"active", list.Counts.TCPActive}};
  if (form == TunnelStateForm::List) {
    doc["http"] = recordsJSON(list.HTTP);
    doc["tcp"] = recordsJSON(list.TCP);
  }
  writeJsonDocument(doc);
  co_return Error{};
}

}  // namespace halvern
