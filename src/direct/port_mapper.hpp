#pragma once
// Keeps a UDP port of this machine mapped on the default gateway: PCP
// first, then NAT-PMP, from a socket of its own (both protocols map the
// port named in the request, whatever port asks), then UPnP IGD on a worker
// thread. The lease is renewed at half its life; close() deletes the
// mapping. Runs on the event loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/wakeup.hpp"
#include "core/worker_pool.hpp"
#include "direct/candidate.hpp"
#include "direct/port_mapping_wire.hpp"
#include "direct/upnp_igd.hpp"

namespace halvern {

// What the router is asked for, in seconds; it may grant less.
inline constexpr std::uint32_t kPortMappingLifetime = 7200;
// The first request of an exchange waits this long for its answer, each
// repeat twice as long as the one before.
inline constexpr std::chrono::milliseconds kPortMappingFirstWait{250};
// How long gathering waits for the first mapping; later ones are published
// with the next registration.
inline constexpr std::chrono::milliseconds kPortMappingGatherWait{300};
// How long SSDP discovery waits for the router's first answer.
inline constexpr std::chrono::milliseconds kIgdDiscoveryWait{1000};

inline constexpr const char* kPortMappingPCP = "PCP";
inline constexpr const char* kPortMappingNATPMP = "NAT-PMP";
inline constexpr const char* kPortMappingUPnP = "UPnP IGD";

struct PortMapping {
  std::string protocol;  // kPortMappingPCP, kPortMappingNATPMP or kPortMappingUPnP
  std::string externalHost;
  int externalPort = 0;
  std::uint32_t lifetime = 0;  // 0: permanent (an IGD that refuses leases)
  std::string address() const;
};

// What a mapper learned of the gateway, for the next mapper of the same
// runtime to start from: the protocol that answered (so that a router that
// speaks only UPnP IGD is not asked the other two first, which costs their
// timeouts once it stops sending ICMP errors) and the IGD found.
struct GatewayMemory {
  std::string protocol;
  std::optional<IgdDevice> igd;
};

class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  struct Options {
    asio::ip::udp::endpoint gateway;
    std::uint32_t lifetime = kPortMappingLifetime;
    std::chrono::milliseconds firstWait = kPortMappingFirstWait;
    int sendsPerExchange = 4;
    // After neither protocol answered, when to ask again.
    std::chrono::steady_clock::duration retryAfter = std::chrono::minutes(2);
    // UPnP IGD is tried after both when there is a client and a pool for
    // its blocking calls (the command's, joined before the process ends, so
    // that the last delete gets out).
    std::shared_ptr<IgdClient> igd{};
    WorkerPool* workers = nullptr;
    std::chrono::milliseconds igdDiscoveryWait = kIgdDiscoveryWait;
    // Shared by the mappers of one runtime, when set.
    std::shared_ptr<GatewayMemory> memory{};
  };
  // Called on the event loop whenever the mapping appears, moves or is lost.
  using Changed = std::function<void(const std::optional<PortMapping>&)>;

  static std::shared_ptr<PortMapper> start(const ContextPtr& ctx, int internalPort, Options options, Changed changed);
  ~PortMapper();

  const std::optional<PortMapping>& mapping() const { return mapping_; }
  // Returns once the first exchange is over (mapped or not) or `limit` has passed.
  asio::awaitable<void> waitFirst(std::chrono::steady_clock::duration limit);
  // Deletes the mapping (one datagram, not waited for) and stops. Idempotent.
  void close();

 private:
  PortMapper(const ContextPtr& ctx, int internalPort, Options options, Changed changed);
  asio::awaitable<void> run();
  asio::awaitable<std::optional<PortMapping>> requestMapping();
  asio::awaitable<std::optional<PortMapping>> requestIgdMapping();
  // Deletes the IGD's mapping of `externalPort` after whatever it runs now.
  void deleteIgdMapping(int externalPort);
  // Sends `request` with repeats until `accept` takes an answer (a value or
  // an error that ends the exchange); nothing when no answer came.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> exchange(const std::vector<std::uint8_t>& request);
  void publish(std::optional<PortMapping> mapping);

  ContextPtr ctx_;
  int internalPort_;
  Options options_;
  Changed changed_;
  asio::ip::udp::socket socket_;
  std::string clientIP_;
  PcpNonce nonce_{};
  bool pcpRefused_ = false;
  // The IGD's calls run one after another, so a delete follows the request.
  std::optional<asio::strand<asio::thread_pool::executor_type>> igdStrand_;
  std::optional<IgdDevice> igdDevice_;
  bool igdPermanentOnly_ = false;
  std::optional<PortMapping> mapping_;
  bool firstDone_ = false;
  Wakeup firstWake_;
  bool closed_ = false;
};

// The IPv4 default gateway of a /proc/net/route text, or nothing.
std::optional<std::string> defaultGatewayFromRouteTable(std::string_view table);
// The machine's IPv4 default gateway, or nothing.
std::optional<std::string> defaultGatewayIPv4();

// The candidates with the router's mapping as the "mapped" one (before
// loopback), or without one when `mapping` is empty.
std::vector<DirectCandidate> withPortMapping(const std::vector<DirectCandidate>& candidates,
                                             const std::optional<PortMapping>& mapping);

}  // namespace halvern
