#pragma once
// What `doctor` learns about the gateway's port mapping (PCP, NAT-PMP, UPnP IGD): the
// probe asks the default gateway to map a port of its own, as `serve` does,
// and deletes the mapping at once.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "core/worker_pool.hpp"

namespace halvern {

namespace asio = boost::asio;

struct PortMappingFinding {
  bool probed = false;
  std::string protocol;  // which one the gateway answered; empty when none did
  std::string external;  // host:port the gateway maps; empty when none
};

// Its blocking calls (the IGD's) run on `workers`.
using PortMappingProbeFn = std::function<asio::awaitable<PortMappingFinding>(WorkerPool& workers)>;

// The probe `doctor` calls; "not probed" where port mapping is switched off
// (the test harness does, so that tests never ask this machine's gateway).
PortMappingProbeFn& portMappingProbeFn();

// "not probed", "none of PCP, NAT-PMP and UPnP IGD answered" or "PCP maps 203.0.113.5:4000".
std::string portMappingText(const PortMappingFinding& finding);

}  // namespace halvern
