/*
 * Answers questions about the shared in-memory state: whether a token is accepted, what the tunnel
 * listing looks like, and which requests were seen. The route code calls these and changes the
 * public fields directly.
 */
#include "server_state.hpp"

namespace devserver {

std::string textOf(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The scheme is matched exactly, including case and the single space, and "Bearer " with nothing
// after it counts as missing. An empty tokens set accepts any token.
std::string ServerState::checkToken(const std::string& authorization) const {
  const std::string prefix = "Bearer ";
  if (authorization.rfind(prefix, 0) != 0 || authorization.size() == prefix.size()) return "missing bearer token";
  std::string token = authorization.substr(prefix.size());
  if (tokens.empty() || tokens.count(token)) return "";
  return "invalid agent token";
}

void ServerState::record(RecordedRequest request) {
  if (!testControls) return;
  // Once there are more than 1000 entries the oldest is dropped, so the 1001st request pushes out
  // the first.
  requests.push_back(std::move(request));
  while (requests.size() > 1000) requests.pop_front();
}

json::object ServerState::tunnelList() const {
  json::object out;
  json::array http, tcp;
  int httpOnline = 0, tcpOnline = 0;
  for (const auto& t : httpTunnels) {
    http.push_back(t);
    if (auto* s = t.if_contains("status"); s && s->is_string() && s->get_string() == "online") ++httpOnline;
  }
  for (const auto& t : tcpTunnels) {
    tcp.push_back(t);
    if (auto* s = t.if_contains("status"); s && s->is_string() && s->get_string() == "online") ++tcpOnline;
  }
  out["http"] = std::move(http);
  out["tcp"] = std::move(tcp);
  std::size_t sessions = connectedSessions();
  out["connected"] = sessions > 0;
  out["connected_session_count"] = sessions;
  out["counts"] = json::object{{"http_active", httpOnline}, {"tcp_active", tcpOnline}};
  out["limits"] = json::object{{"http_active", httpLimit}};
  // Applied last, so an override wins over a computed member of the same name and replaces it
  // whole, such as all of "counts".
  for (const auto& [key, value] : listingOverrides) out[key] = value;
  return out;
}

}  // namespace devserver
