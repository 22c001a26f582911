#pragma once
// The control channel's URL: the API server's URL with the scheme http
// turned into ws and https into wss, the endpoint path, and the session to
// resume as a query parameter.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace halvern {

inline constexpr const char* kAgentConnectPath = "/v1/agent/connect";

// http becomes ws, https becomes wss, any other scheme stays.
Result<std::string> websocketURL(std::string_view httpURL);
// websocketURL(server + "/v1/agent/connect"), with "?session_id=" and the
// query-escaped ID when the ID is not empty.
Result<std::string> agentConnectURL(std::string_view server, std::string_view sessionID);

}  // namespace halvern
