#pragma once
// What `doctor` learns about the gateway's port mapping (PCP, NAT-PMP, UPnP
// IGD). The probe is a replaceable function so that the port-mapping client
// plugs in without touching the command; until then nothing is probed.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

namespace halvern {

namespace asio = boost::asio;

struct PortMappingFinding {
  bool probed = false;
  std::string protocol;  // which one the gateway answered; empty when none did
  std::string external;  // host:port the gateway maps; empty when none
};

using PortMappingProbeFn = std::function<asio::awaitable<PortMappingFinding>()>;

// The probe `doctor` calls; by default it reports "not probed".
PortMappingProbeFn& portMappingProbeFn();

// "not probed", "none of PCP, NAT-PMP and UPnP IGD answered" or "PCP maps 203.0.113.5:4000".
std::string portMappingText(const PortMappingFinding& finding);

}  // namespace halvern
