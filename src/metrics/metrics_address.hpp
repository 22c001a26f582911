#pragma once
// Where --metrics serves: "127.0.0.1:PORT", "[::1]:PORT", "localhost:PORT"
// or "unix:PATH". A non-loopback address is taken only when written out as
// an IP address (a wildcard such as "0.0.0.0:9100" too, but never an empty
// host or a name), and then with a warning: the endpoint has no
// authentication.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace halvern {

struct MetricsAddress {
  std::string unixPath;  // set for "unix:PATH"
  std::string host;      // an IP address otherwise
  int port = 0;
  bool loopback = true;
  std::string text;  // as given
};

Result<MetricsAddress> parseMetricsAddress(std::string_view text);
// The warning of a non-loopback address.
std::string metricsExposedWarning(const MetricsAddress& address);

}  // namespace halvern
