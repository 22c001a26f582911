/*
 * Splits an address at its last colon and joins one back, using square brackets to set off a host
 * that has colons of its own.
 */
#include "core/host_port.hpp"

#include "core/strings.hpp"

namespace halvern {

Result<HostPort> splitHostPort(const std::string& text) {
  auto fail = [&](const char* why) { return makeError("address " + text + ": " + why); };
  // In "[::1]:80" the last colon is at 5, right after the bracket at 4, which gives "::1" and
  // "80".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // "[::1]" ends at its bracket, so the port is missing; "[::1]x:80" has text after the bracket,
    // so the bracket is unexpected.
    if (close + 1 != colon) return fail(close + 1 == text.size() ? "missing port in address" : "unexpected ']' in address");
    host = text.substr(1, close - 1);
  } else {
    host = text.substr(0, colon);
    if (contains(host, ":")) return fail("too many colons in address");
    if (contains(host, "[") || contains(host, "]")) return fail("unexpected '[' in address");
  }
  // The port is not checked: "host:" gives an empty one.
  return HostPort{host, text.substr(colon + 1)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (contains(host, ":")) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace halvern
