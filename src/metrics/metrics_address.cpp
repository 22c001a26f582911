/*
 * Parses the --metrics argument into either a Unix socket path or an IP address and port, and
 * words the warning for an exposed address. Each rejected form returns an error that quotes the
 * argument and gives the reason. No name is looked up: apart from "localhost", the host must be a
 * literal address.
 */
#include "metrics/metrics_address.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/port.hpp"
#include "core/url.hpp"

namespace halvern {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnixPrefix = "unix:";

Error invalid(std::string_view text, std::string_view why) {
  return makeError("invalid --metrics address \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<MetricsAddress> parseMetricsAddress(std::string_view text) {
  MetricsAddress out;
  out.text = std::string(text);
  // Tested first, since the colon in the prefix could otherwise be taken for the one before a
  // port.
  if (text.starts_with(kUnixPrefix)) {
    out.unixPath = std::string(text.substr(kUnixPrefix.size()));
    if (out.unixPath.empty()) return invalid(text, "unix: needs a socket path");
    // sun_path holds 108 bytes with the terminating NUL.
    if (out.unixPath.size() > 107) return invalid(text, "the socket path is too long");
    return out;
  }
  auto parts = splitHostPort(std::string(text));
  if (!parts) return invalid(text, "want 127.0.0.1:PORT, [::1]:PORT or unix:PATH");
  auto port = parsePort(parts->port);
  if (!port) return invalid(text, portRangeText("the port"));
  out.port = *port;
  // Handled before make_address, which accepts only numeric addresses and would reject the name.
  if (parts->host == "localhost") {
    out.host = "127.0.0.1";
    return out;
  }
  if (parts->host.empty()) return invalid(text, "name the address to listen on, e.g. 127.0.0.1:" + parts->port);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(parts->host, ec);
  if (ec) return invalid(text, "the host must be an IP address or localhost");
  out.host = ip.to_string();
  out.loopback = ip.is_loopback() || (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
                                      asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback());
  return out;
}

std::string metricsExposedWarning(const MetricsAddress& address) {
  return "Warning: metrics are served without authentication on " + address.text + ", which is not a loopback address.";
}

}  // namespace halvern
