#include "doctor/port_mapping_probe.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>

#include "core/context.hpp"
#include "direct/port_mapper.hpp"
#include "private/direct_server.hpp"

namespace halvern {

namespace {

// Long enough for PCP's first tries, the fall back to NAT-PMP and the IGD's
// discovery on a slow home router; a gateway that says nothing by then is
// reported as silent.
constexpr std::chrono::seconds kProbeWait{3};

// Asks the default gateway to map the port of a socket of our own, as `serve`
// does for its direct socket, and deletes the mapping again at once.
asio::awaitable<PortMappingFinding> probeGatewayPortMapping(WorkerPool& workers) {
  const char* off = std::getenv(kNoPortMappingEnv);
  if (off && *off) co_return PortMappingFinding{};
  PortMappingFinding finding;
  finding.probed = true;
  auto options = gatewayPortMapping(workers);
  if (!options) co_return finding;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return finding;
  auto ctx = Context::background(executor);
  auto mapper = PortMapper::start(ctx, socket.local_endpoint().port(), std::move(*options), [](const auto&) {});
  co_await mapper->waitFirst(kProbeWait);
  if (const auto& mapping = mapper->mapping()) {
    finding.protocol = mapping->protocol;
    finding.external = mapping->address();
  }
  mapper->close();
  ctx->cancel();
  co_return finding;
}

}  // namespace

PortMappingProbeFn& portMappingProbeFn() {
  static PortMappingProbeFn probe = probeGatewayPortMapping;
  return probe;
}

std::string portMappingText(const PortMappingFinding& f) {
  if (!f.probed) return "not probed";
  if (f.protocol.empty()) return "none of PCP, NAT-PMP and UPnP IGD answered";
  if (f.external.empty()) return f.protocol + " answered but mapped no port";
  return f.protocol + " maps " + f.external;
}

}  // namespace halvern
