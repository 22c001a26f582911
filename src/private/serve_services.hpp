#pragma once
// Validation of the configured services before `serve` starts anything: the
// list is checked entry by entry, normalised, and split into the private
// services (hosted by this machine) and the public ones (each a public tunnel).
#include <vector>

#include "core/result.hpp"
#include "private/app_config.hpp"

namespace halvern {

struct ServeServices {
  std::vector<PrivateServiceEntry> privateServices;
  std::vector<PrivateServiceEntry> publicServices;
};

// The first invalid entry is the error "services[i] (name): message".
Result<ServeServices> splitServeServices(const std::vector<PrivateServiceEntry>& services);

// An IP address or a CIDR range ("10.0.0.0/8", "2001:db8::/32").
bool isIPOrCIDR(std::string_view text);

}  // namespace halvern
