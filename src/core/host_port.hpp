#pragma once
// "host:port" as network addresses are written: an IPv6 host goes in square
// brackets.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace halvern {

struct HostPort {
  std::string host;
  std::string port;
};

// Errors read "address TEXT: reason" ("missing port in address", ...).
Result<HostPort> splitHostPort(const std::string& text);
// "host:port", or "[host]:port" when the host holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace halvern
