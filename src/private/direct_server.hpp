#pragma once
// The hosting side's direct server: a QUIC listener on a UDP socket of its
// own. Each connect attempt is authorized in advance by the API server; a
// connecting side dials, proves the attempt's secret bound to this TLS
// session in its handshake line, and its stream is joined to a new TCP
// connection to the local service.
//
// Connections that have not yet been authorized hold one of 32 pre-auth
// slots. When all are taken, the oldest unauthorized connection is closed
// with 0x101 to make room, so silent connections cannot lock authorized
// peers out; joined connections hold no slot.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/wakeup.hpp"
#include "direct/datagram_socket.hpp"
#include "direct/port_mapper.hpp"
#include "direct/quic_settings.hpp"
#include "direct/stun.hpp"
#include "private/direct_path.hpp"

namespace halvern {

class HandedPacketConn;
class QuicConnection;
class QuicEndpoint;
class QuicStream;

inline constexpr std::uint64_t kDirectEndedCode = 0x102;
inline constexpr const char* kDirectEndedReason = "authorization ended";
// A connection has this long to open its stream, and then again to send its
// handshake line; the local service this long to accept.
inline constexpr std::chrono::seconds kDirectHandshakeTimeout{5};
inline constexpr std::chrono::seconds kDirectLocalDialTimeout{5};
inline constexpr std::chrono::seconds kNATKeepAliveInterval{15};
// QUIC PINGs on a quiet direct connection while its stream is open.
inline constexpr std::chrono::seconds kDirectKeepAliveInterval{15};
// While data flows, a PING after half a second of silence: a connecting side
// whose path broke under a download has something unanswered at once.
inline constexpr std::chrono::milliseconds kDirectBusyKeepAliveInterval{500};
// After this machine's candidates changed, a joined connection that hears
// nothing from its peer for this long (its keep-alives and the peer's went
// unanswered) lost its path with the old address and is ended.
inline constexpr std::chrono::seconds kMovedConnectionGrace = kDirectKeepAliveInterval + std::chrono::seconds(5);

// The QUIC settings of both ends of a direct connection.
QuicSettings directQuicSettings();

class DirectServer final : public PrivateDirectServer, public std::enable_shared_from_this<DirectServer> {
 public:
  struct Options {
    // Unix seconds, for authorization expiry; the system clock when empty.
    std::function<std::int64_t()> unixNow;
    // For a stream to be opened, and again for the handshake line.
    std::chrono::steady_clock::duration handshakeTimeout = kDirectHandshakeTimeout;
    // How long a handshake for an attempt not yet authorized waits for it.
    std::chrono::steady_clock::duration authorizationWait = kDirectHandshakeTimeout;
    // How often the NAT mapping is refreshed, and with it the candidates
    // checked against the interfaces and the STUN answers.
    std::chrono::steady_clock::duration natKeepAlive = kNATKeepAliveInterval;
    std::chrono::steady_clock::duration movedConnectionGrace = kMovedConnectionGrace;
    // With mapPort, the gateway asked to map the socket's port for the
    // server's lifetime. (A plain member, not an optional: g++ 12 mishandles
    // an optional in a coroutine's by-value parameter.)
    bool mapPort = false;
    PortMapper::Options portMapping;
  };

  // Gathers the socket's candidates before QUIC starts on it, then listens.
  static asio::awaitable<Result<std::shared_ptr<DirectServer>>> start(ContextPtr ctx, ServiceLookup services,
                                                                      std::shared_ptr<TrafficMeter> meter,
                                                                      std::vector<std::string> stun, Options options);
  ~DirectServer() override;

  std::vector<DirectCandidate> candidates() const override { return candidates_; }
  NatMappingReport natMapping() const override { return nat_; }
  DirectPeer peer() const override { return peer_; }
  void authorize(DirectAuthorization authorization) override;
  int activeCount() const override { return active_; }
  void close() override;
  void onCandidatesChanged(std::function<void()> changed) override { candidatesChanged_ = std::move(changed); }

  UdpEndpoint localEndpoint() const { return socket_->localEndpoint(); }
  size_t pendingAuthorizations() const { return auth_.size(); }

 private:
  struct Auth {
    std::string serviceID;
    std::string secret;
    std::int64_t expiresAt = 0;
  };

  DirectServer() = default;
  std::int64_t now() const;
  asio::awaitable<void> acceptLoop();
  void admit(std::shared_ptr<QuicConnection> connection);
  void releaseSlot(const std::shared_ptr<QuicConnection>& connection);
  asio::awaitable<void> handleConn(std::shared_ptr<QuicConnection> connection);
  asio::awaitable<void> serveAuthorized(std::shared_ptr<QuicConnection> connection, std::string serviceID,
                                        std::shared_ptr<QuicStream> stream, std::string fromPeer);
  bool consumeAuth(const std::string& attemptID, const std::string& serviceID, const std::string& proof,
                   const std::string& ekm);
  // Counts a connection turned away for want of a slot; the count is logged
  // at once, or with those that follow at the end of the second.
  void noteRefusal();
  asio::awaitable<void> reportRefusalsLater(std::chrono::steady_clock::duration wait);
  void reportRefusals();
  // One pass of the NAT keep-alive: the interfaces are read again and the
  // candidates brought up to date with them and the STUN answer.
  void noteMapping(std::optional<MappedAddress> mapped);
  // The router granted, moved or lost the port mapping.
  void notePortMapping(const std::optional<PortMapping>& mapping);
  // Ends the joined connections that heard nothing from their peers during
  // the grace that followed a change of candidates.
  asio::awaitable<void> endStrandedConnections(std::map<std::shared_ptr<QuicConnection>, std::uint64_t> heard);
  // The hard side of the birthday method for one attempt: the socket that
  // the connecting side's probe reached tells it so with our probe, listens,
  // and carries the attempt's connection; it closes when that has ended.
  asio::awaitable<void> openBirthdayPath(std::string attemptID, std::string secret, UdpEndpoint target);

  Options options_;
  ContextPtr ctx_;
  ServiceLookup services_;
  std::shared_ptr<TrafficMeter> meter_;
  std::vector<std::string> stun_;
  std::shared_ptr<DatagramSocket> socket_;
  std::shared_ptr<HandedPacketConn> packets_;  // STUN and punch probes
  std::shared_ptr<QuicEndpoint> endpoint_;
  QuicServerTLS tls_;
  int birthdayAttempts_ = 0;  // hard-side attempts guessing now
  std::shared_ptr<PortMapper> portMapper_;
  bool gathered_ = false;
  std::vector<DirectCandidate> candidates_;
  NatMappingReport nat_;
  std::function<void()> candidatesChanged_;
  DirectPeer peer_;
  std::map<std::string, Auth> auth_;
  std::unique_ptr<Wakeup> authorized_;  // an authorization came in
  bool closed_ = false;
  std::set<std::shared_ptr<QuicConnection>> connections_;
  std::list<std::shared_ptr<QuicConnection>> preAuth_;  // oldest first
  int active_ = 0;
  int refusedUnreported_ = 0;
  bool refusalReportPending_ = false;
  std::chrono::steady_clock::time_point lastRefusalReport_{};
};

// At most this many attempts at once guess with sockets of their own here.
inline constexpr int kMaxBirthdayAttempts = 8;

// How often the refusals of connections beyond the slots are logged at most.
inline constexpr std::chrono::seconds kRefusalReportInterval{1};

// Set (to anything), `serve` asks no router for a port mapping.
inline constexpr const char* kNoPortMappingEnv = "HALVERN_NO_PORT_MAPPING";

// How to ask the default gateway for a port mapping, its IGD's calls on
// `workers`; nothing without a gateway or where mapping is switched off.
std::optional<PortMapper::Options> gatewayPortMapping(WorkerPool& workers);

// The DirectServerStarter of `serve` (bound to its workers): maps its port
// on the default gateway.
asio::awaitable<Result<std::shared_ptr<PrivateDirectServer>>> startPrivateDirectServer(
    WorkerPool& workers, ContextPtr ctx, ServiceLookup services, std::shared_ptr<TrafficMeter> meter,
    std::vector<std::string> stun);

}  // namespace halvern
