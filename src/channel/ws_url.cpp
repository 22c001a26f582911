/*
 * Rewrites http and https schemes to their WebSocket forms and builds the agent endpoint's address
 * on top of that. A parse error passes through both functions to the caller.
 */
#include "channel/ws_url.hpp"

#include "core/encoding.hpp"
#include "core/url.hpp"

namespace halvern {

Result<std::string> websocketURL(std::string_view httpURL) {
  auto url = parseURL(httpURL);
  if (!url) return url.error();
  if (url->scheme == "http") {
    url->scheme = "ws";
  } else if (url->scheme == "https") {
    url->scheme = "wss";
  }
  return url->toString();
}

Result<std::string> agentConnectURL(std::string_view server, std::string_view sessionID) {
  auto url = websocketURL(std::string(server) + kAgentConnectPath);
  // Returning the failure here keeps *url below from reading a missing value.
  if (!url) return url;
  if (sessionID.empty()) return url;
  return *url + "?session_id=" + queryEscape(sessionID);
}

}  // namespace halvern
