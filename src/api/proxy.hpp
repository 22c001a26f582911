#pragma once
// The proxy for a URL from the standard environment variables, decided in one
// place for every HTTP client and the WebSocket dialer: HTTP_PROXY or
// http_proxy for http, HTTPS_PROXY or https_proxy for https (and ws/wss
// alike), NO_PROXY or no_proxy exceptions, never for loopback hosts.
#include <string>
#include <string_view>

namespace halvern {

// The proxy URL to use, or empty for a direct connection.
std::string proxyForURL(std::string_view url);

}  // namespace halvern
