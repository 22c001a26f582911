#include "direct/upnp_igd.hpp"

#include <dlfcn.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <string>
#include <type_traits>

#include "upnp_library_name.hpp"

namespace halvern {
namespace {

#define HALVERN_UPNP_FUNCTIONS(X) \
  X(upnpDiscover)                 \
  X(freeUPNPDevlist)              \
  X(UPNP_GetValidIGD)             \
  X(FreeUPNPUrls)                 \
  X(UPNP_GetExternalIPAddress)    \
  X(UPNP_AddPortMapping)          \
  X(UPNP_DeletePortMapping)

struct UpnpFunctions {
#define HALVERN_UPNP_POINTER(name) decltype(&::name) name = nullptr;
  HALVERN_UPNP_FUNCTIONS(HALVERN_UPNP_POINTER)
#undef HALVERN_UPNP_POINTER
};

struct Loaded {
  UpnpFunctions functions;
  std::string failure;
};

// The handle stays open for the life of the process.
Loaded load() {
  Loaded state;
  void* handle = dlopen(kUpnpLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    state.failure = std::string("UPnP IGD needs ") + kUpnpLibrary + ": " + dlerror();
    return state;
  }
  auto fill = [&](auto& pointer, const char* name) {
    if (!state.failure.empty()) return;
    void* symbol = dlsym(handle, name);
    if (!symbol) state.failure = std::string("UPnP IGD needs ") + name + " in " + kUpnpLibrary;
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(symbol);
  };
#define HALVERN_UPNP_FILL(name) fill(state.functions.name, #name);
  HALVERN_UPNP_FUNCTIONS(HALVERN_UPNP_FILL)
#undef HALVERN_UPNP_FILL
  return state;
}

// Loaded on first use, from whichever worker thread asks first.
const Loaded& loaded() {
  static const Loaded state = load();
  return state;
}

class MiniupnpcClient : public IgdClient {
 public:
  Result<IgdDevice> discover(std::chrono::milliseconds wait) override {
    const auto& lib = loaded();
    if (!lib.failure.empty()) return makeError(lib.failure);
    const auto& f = lib.functions;
    int error = 0;
    // No minissdpd socket, any local port, IPv4, the usual multicast TTL.
    UPNPDev* devices =
        f.upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return makeError("no UPnP IGD answered");
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    int found = f.UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    f.freeUPNPDevlist(devices);
    Result<IgdDevice> out = makeError("no connected UPnP IGD answered");
    // 1: a connected IGD. The others are unconnected or no IGD at all.
    if (found == 1 && urls.controlURL) out = IgdDevice{urls.controlURL, data.first.servicetype, lan};
    if (found != 0) f.FreeUPNPUrls(&urls);
    return out;
  }

  Result<std::string> externalAddress(const IgdDevice& device) override {
    const auto& lib = loaded();
    if (!lib.failure.empty()) return makeError(lib.failure);
    char address[40] = {0};
    int rc = lib.functions.UPNP_GetExternalIPAddress(device.controlURL.c_str(), device.serviceType.c_str(), address);
    if (rc != UPNPCOMMAND_SUCCESS || !address[0]) {
      return makeError("UPnP IGD external address request failed (" + std::to_string(rc) + ")");
    }
    return std::string(address);
  }

  int addMapping(const IgdDevice& device, int externalPort, int internalPort, std::uint32_t lease) override {
    const auto& lib = loaded();
    if (!lib.failure.empty()) return UPNPCOMMAND_UNKNOWN_ERROR;
    auto external = std::to_string(externalPort), internal = std::to_string(internalPort),
         duration = std::to_string(lease);
    return lib.functions.UPNP_AddPortMapping(device.controlURL.c_str(), device.serviceType.c_str(), external.c_str(),
                                             internal.c_str(), device.lanAddress.c_str(), "halvern direct", "UDP",
                                             nullptr, duration.c_str());
  }

  void deleteMapping(const IgdDevice& device, int externalPort) override {
    const auto& lib = loaded();
    if (!lib.failure.empty()) return;
    auto external = std::to_string(externalPort);
    lib.functions.UPNP_DeletePortMapping(device.controlURL.c_str(), device.serviceType.c_str(), external.c_str(), "UDP",
                                         nullptr);
  }
};

}  // namespace

std::shared_ptr<IgdClient> miniupnpcIgdClient() { return std::make_shared<MiniupnpcClient>(); }

}  // namespace halvern
