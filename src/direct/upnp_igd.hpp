#pragma once
// UPnP IGD port mapping through libminiupnpc. Only a router that speaks
// neither PCP nor NAT-PMP needs it, so the program does not link it: the
// library is opened with dlopen the first time discovery runs. Every call
// here blocks (SSDP, then HTTP to the router) and belongs on a worker thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace halvern {

// What SOAP calls need of the router found by discovery.
struct IgdDevice {
  std::string controlURL;
  std::string serviceType;
  std::string lanAddress;  // this machine's address toward the router
};

// The answer of an AddPortMapping: 0 for success, else the UPnP error code
// (or the library's own negative code).
inline constexpr int kIgdOnlyPermanentLeases = 725;
inline constexpr int kIgdConflictInMappingEntry = 718;

class IgdClient {
 public:
  virtual ~IgdClient() = default;
  // An SSDP search that takes the first IGD to answer within `wait`, then
  // its description; an error when none answered.
  virtual Result<IgdDevice> discover(std::chrono::milliseconds wait) = 0;
  virtual Result<std::string> externalAddress(const IgdDevice& device) = 0;
  // A UDP mapping of `externalPort` to this machine's `internalPort` for
  // `lease` seconds (0: until deleted).
  virtual int addMapping(const IgdDevice& device, int externalPort, int internalPort, std::uint32_t lease) = 0;
  virtual void deleteMapping(const IgdDevice& device, int externalPort) = 0;
};

// The client over libminiupnpc; its calls fail with the reason where the
// library cannot be loaded.
std::shared_ptr<IgdClient> miniupnpcIgdClient();

}  // namespace halvern
