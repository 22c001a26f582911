#include "direct/upnp_igd.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "direct/ssdp.hpp"
#include "upnp_library_name.hpp"

namespace halvern {
namespace {

#define HALVERN_UPNP_FUNCTIONS(X) \
  X(UPNP_GetIGDFromUrl)           \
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

// The description URL of the first IGD that answers an SSDP search within
// `wait` (the search is sent three times over it: multicast gets lost).
Result<std::string> searchIgd(std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError("SSDP socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  unsigned char ttl = 2;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  ::inet_pton(AF_INET, kSsdpAddress, &group.sin_addr);
  auto request = ssdpSearchRequest(kIgdDeviceType);
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto resendEvery = wait / 3;
  auto nextSend = std::chrono::steady_clock::now();
  char buffer[2048];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return makeError("no UPnP IGD answered");
    if (now >= nextSend) {
      ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      nextSend = now + resendEvery;
    }
    auto until = std::min(deadline, nextSend);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    if (auto location = ssdpLocation(std::string_view(buffer, static_cast<size_t>(n)), kIgdDeviceType)) {
      return *location;
    }
  }
}

class MiniupnpcClient : public IgdClient {
 public:
  Result<IgdDevice> discover(std::chrono::milliseconds wait) override {
    const auto& lib = loaded();
    if (!lib.failure.empty()) return makeError(lib.failure);
    auto location = searchIgd(wait);
    if (!location) return location.error();
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    if (lib.functions.UPNP_GetIGDFromUrl(location->c_str(), &urls, &data, lan, sizeof lan) != 1) {
      return makeError("the UPnP IGD at " + *location + " gave no usable description");
    }
    Result<IgdDevice> out = makeError("the UPnP IGD at " + *location + " has no connection service");
    if (urls.controlURL && urls.controlURL[0]) out = IgdDevice{urls.controlURL, data.first.servicetype, lan};
    lib.functions.FreeUPNPUrls(&urls);
    return out;
  }

  Result<std::string> externalAddress(const IgdDevice& device) override {
    const auto& lib = loaded();
    if (!lib.failure.empty()) return makeError(lib.failure);
    char address[40] = {0};
    int rc = lib.functions.UPNP_GetExternalIPAddress(device.controlURL.c_str(), device.serviceType.c_str(), address);
    if (rc != UPNPCOMMAND_SUCCESS || !address[0] || std::string_view(address) == "0.0.0.0") {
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

// libminiupnpc reads the Content-Length of the router's HTTP answer with
// atoi() on its unterminated header buffer: harmless (the digits end within
// it), but AddressSanitizer's strict string checks report the call. Only
// calls from that library are spared; a sanitized build reads this hook,
// any other never calls it.
extern "C" const char* __asan_default_suppressions() { return "interceptor_via_lib:libminiupnpc.so\n"; }
