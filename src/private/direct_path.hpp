#pragma once
// Where the direct (peer-to-peer) path joins the private runtimes. The
// hosting runtime runs a direct server when a starter is given and
// registers its candidates and certificate pin; the connect runtime tries
// the direct path for a local connection through a DirectTry before (mode
// "auto") or instead of (mode "direct") the relay. A build without them
// registers no direct path and every direct try fails with
// kDirectUnavailable.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "direct/candidate.hpp"
#include "direct/direct_tls.hpp"
#include "direct/nat_mapping.hpp"
#include "meter/traffic_meter.hpp"
#include "private/identity.hpp"
#include "private/service_record.hpp"

namespace halvern {

inline constexpr const char* kDirectUnavailable = "direct connections are not available in this build";
// What an ending runtime leaves its direct connections to send their close
// and finish closing, the same limit as a control channel's close frame.
inline constexpr std::chrono::seconds kDirectStopCloseLimit{2};

// A hosting side handles at most this many direct connections at a time and
// closes one more with kDirectCapacityCode; a connecting side keeps to the
// same number per target.
inline constexpr size_t kDirectPreAuthSlots = 32;
inline constexpr std::uint64_t kDirectCapacityCode = 0x101;
inline constexpr const char* kDirectCapacityReason = "pre-auth capacity exhausted";
// How long a dial to one candidate may take; also how long a connection of
// mode "direct" waits for a free slot.
inline constexpr std::chrono::milliseconds kDirectDialTimeout{2500};

// The hosting side turned a direct connection away for want of a slot
// before any byte reached its service. `unsent` holds what had been read
// from the local connection for it: the next path must send that first.
class DirectCapacityError : public ErrorValue {
 public:
  explicit DirectCapacityError(std::string unsent) : unsent(std::move(unsent)) {}
  std::string message() const override {
    return "the hosting side has no free direct slot (" + std::string(kDirectCapacityReason) + ")";
  }
  std::string unsent;
};

// What "private_direct_authorize" allows: one connecting attempt to one service.
struct DirectAuthorization {
  std::string AttemptID;
  std::string Secret;
  std::string ServiceID;
  double ExpiresAt = 0;
  std::vector<DirectCandidate> SourceCandidates;
};

// Read leniently from a "private_direct_authorize" message.
DirectAuthorization directAuthorizationFrom(const boost::json::value& message);

// The hosting side's direct server as the hosting runtime uses it.
class PrivateDirectServer {
 public:
  virtual ~PrivateDirectServer() = default;
  virtual std::vector<DirectCandidate> candidates() const = 0;
  // How the NAT maps the server's socket, as learned when it started.
  virtual NatMappingReport natMapping() const { return {}; }
  virtual DirectPeer peer() const = 0;
  virtual void authorize(DirectAuthorization authorization) = 0;
  // Direct connections being carried now.
  virtual int activeCount() const = 0;
  // Idempotent; connections in progress end.
  virtual void close() = 0;
  // Called, on the event loop, each time candidates() has changed since it
  // was last read for a registration; a server whose candidates never change
  // does not call it.
  virtual void onCandidatesChanged(std::function<void()> changed) { (void)changed; }
};

using ServiceLookup = std::function<const ServiceTable&()>;
using DirectServerStarter = std::function<asio::awaitable<Result<std::shared_ptr<PrivateDirectServer>>>(
    ContextPtr ctx, ServiceLookup services, std::shared_ptr<TrafficMeter> meter, std::vector<std::string> stun)>;

// The reply of POST /v1/private/connect.
struct PrivateConnectResponse {
  std::string AttemptID;
  std::string Secret;
  std::int64_t ExpiresAt = 0;
  PrivateServiceRecord Service;
  std::vector<std::string> StunServers;
  bool DirectAvailable = false;
  std::string DirectError;
  // Not on the wire: the candidates this side sent with the attempt (its
  // mapping rides on them), for the direct try to plan with.
  std::vector<DirectCandidate> SourceCandidates = {};

  static Error decode(const boost::json::value& value, PrivateConnectResponse& out);
};

// What a direct try reports when it commits to a path: the candidate that
// answered, the time from the first punch to that candidate's dial (the
// opening probes, and any candidate tried before it), and the QUIC handshake
// plus the proof line.
struct DirectCommit {
  std::string candidate;
  std::chrono::steady_clock::duration punching{};
  std::chrono::steady_clock::duration handshake{};
};
using DirectCommitted = std::function<void(const DirectCommit&)>;

// A live direct connection whose path broke (see keepDirectPathOpen) moves
// to a new one: `attempt` creates a fresh connect attempt with the new
// socket's candidates, so that the hosting side punches toward them as for
// any attempt. `report` hears of each move.
struct DirectReroute {
  std::string oldPath;
  std::string newPath;
  std::string reason;
  std::chrono::steady_clock::duration
      took{};  // from the first packet left unanswered (or the address change) to the peer heard again
  bool recovered = false;
};
struct DirectRepunch {
  std::vector<std::string> stun;
  std::vector<DirectCandidate> sources;  // what the first attempt sent
  std::function<asio::awaitable<Result<PrivateConnectResponse>>(std::vector<DirectCandidate> sources)> attempt;
  std::function<void(const DirectReroute&)> report;
};
// How long ack-eliciting packets may go unanswered before a direct
// connection takes its path for broken.
inline constexpr std::chrono::seconds kDirectStallLimit{2};

// Carries one local connection over the direct path. No error: the
// connection was carried to its end (the try then owns and has closed the
// local connection and the UDP socket). An error: no direct stream could be
// set up, and nothing was read from the local connection.
using DirectTry = std::function<asio::awaitable<Error>(
    ContextPtr ctx, asio::ip::udp::socket& socket, asio::ip::tcp::socket& local, std::shared_ptr<TrafficMeter> meter,
    const PrivateConnectResponse& reply, DirectCommitted committed, DirectRepunch repunch)>;

}  // namespace halvern
