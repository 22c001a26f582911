#include "doctor/port_mapping_probe.hpp"

namespace halvern {

PortMappingProbeFn& portMappingProbeFn() {
  static PortMappingProbeFn probe = []() -> asio::awaitable<PortMappingFinding> { co_return PortMappingFinding{}; };
  return probe;
}

std::string portMappingText(const PortMappingFinding& f) {
  if (!f.probed) return "not probed";
  if (f.protocol.empty()) return "none of PCP, NAT-PMP and UPnP IGD answered";
  if (f.external.empty()) return f.protocol + " answered but mapped no port";
  return f.protocol + " maps " + f.external;
}

}  // namespace halvern
