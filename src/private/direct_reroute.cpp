#include "private/direct_reroute.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "direct/candidate_gather.hpp"
#include "direct/datagram_socket_conn.hpp"
#include "direct/punch.hpp"
#include "direct/punch_probe.hpp"
#include "meter/traffic_meter.hpp"

namespace halvern {

namespace {

using Clock = std::chrono::steady_clock;

// How often the connection is checked for a stall, and the interfaces for a
// changed address.
constexpr std::chrono::milliseconds kStallCheckInterval{100};
constexpr std::chrono::milliseconds kAddressCheckInterval{500};
// How often the hosting side's probes are looked for on the new socket.
constexpr std::chrono::milliseconds kProbeCheckInterval{10};
// After a move that did not bring the peer back, the next waits this long,
// doubling up to the cap: a peer that has gone is not asked for ever more
// attempts at the pace of the first.
constexpr std::chrono::seconds kRetryCap{30};
// A request for an attempt answers within milliseconds on a working path to
// the server.
constexpr std::chrono::seconds kSecondRequestAfter{1};

// "198.18.2.2:40000 -> 198.18.1.2:5000": where this side's packets seem to
// come from (its reflexive candidate, else its first) and where they go.
std::string pathText(const std::vector<DirectCandidate>& sources, const UdpEndpoint& remote) {
  std::string from = "?";
  for (const auto& c : sources) {
    if (c.Type == kCandidateSrflx) {
      from = c.address();
      break;
    }
  }
  if (from == "?" && !sources.empty()) from = sources.front().address();
  return from + " -> " + terminalSafe(joinHostPort(remote.address().to_string(), remote.port()));
}

// Where the hosting side's probes came from: the connection's peer address
// when they came from there, else the first seen.
UdpEndpoint probedPeer(const std::vector<UdpEndpoint>& heard, const UdpEndpoint& current) {
  if (std::find(heard.begin(), heard.end(), current) != heard.end()) return current;
  return heard.front();
}

// One request for an attempt, its answer kept in `into`.
asio::awaitable<void> requestAttempt(DirectRepunch repunch, std::vector<DirectCandidate> sources,
                                     std::shared_ptr<std::vector<Result<PrivateConnectResponse>>> into) {
  auto asking = repunch.attempt(std::move(sources));
  into->push_back(co_await std::move(asking));
}

// A fresh attempt for `sources`. What broke the path may have broken the
// connection the requests go over too (a router that forgot its mappings
// resets it; a request over a connection from an address this machine lost
// waits for its time limit): a second request goes out when the first
// failed or did not answer within kSecondRequestAfter, and the first answer
// wins. The attempt nobody uses expires.
asio::awaitable<Result<PrivateConnectResponse>> askForAttempt(ContextPtr ctx, const DirectRepunch& repunch,
                                                              const std::vector<DirectCandidate>& sources) {
  auto answers = std::make_shared<std::vector<Result<PrivateConnectResponse>>>();
  ctx->spawn(requestAttempt(repunch, sources, answers));
  int sent = 1;
  auto secondAt = Clock::now() + kSecondRequestAfter;
  for (;;) {
    for (auto& answer : *answers) {
      if (answer) co_return std::move(answer);
    }
    if (answers->size() == size_t(sent) && sent == 2) co_return std::move(answers->back());
    if (sent == 1 && (!answers->empty() || Clock::now() >= secondAt)) {
      ctx->spawn(requestAttempt(repunch, sources, answers));
      sent = 2;
    }
    if (!co_await sleepFor(ctx, kProbeCheckInterval)) co_return ctx->err();
  }
}

// Moves the connection to a new socket (see the header). False, with the
// reason in `event`, when it could not; the new path in `event` either way.
asio::awaitable<bool> moveToNewSocket(ContextPtr ctx, const std::shared_ptr<QuicConnection>& connection,
                                      const DirectRepunch& repunch, std::vector<DirectCandidate>& sources,
                                      DirectReroute& event) {
  auto opened = DatagramSocket::open(ctx->executor(), UdpEndpoint(asio::ip::address_v4::any(), 0));
  if (!opened) {
    event.reason += "; no new socket: " + opened.error().message();
    co_return false;
  }
  auto socket = *opened;
  struct CloseUnlessMoved {
    std::shared_ptr<DatagramSocket> socket;
    bool moved = false;
    ~CloseUnlessMoved() {
      if (!moved) socket->close();
    }
  } guard{socket};
  auto packets = stunConnForDatagramSocket(socket);
  socket->start();
  auto gathered = co_await gatherDirectCandidates(*packets, repunch.stun);
  if (ctx->done() || connection->isClosed()) co_return false;
  std::vector<DirectCandidate> fresh = std::move(gathered.candidates);
  event.newPath = pathText(fresh, connection->remoteEndpoint());
  auto reply = co_await askForAttempt(ctx, repunch, fresh);
  if (ctx->done() || connection->isClosed()) co_return false;
  if (!reply) {
    event.reason += "; connect attempt failed: " + reply.error().message();
    co_return false;
  }
  // As for the first attempt: both sides punch, the opening passes with a
  // small TTL; only a probe that proves this attempt's secret counts.
  auto heard = std::make_shared<PeerReflexiveLearner>(
      authenticatedPunchProbe(reply->AttemptID, reply->Secret, PunchSender::Hosting));
  socket->setForeignHandler(
      [heard](const UdpEndpoint& from, std::span<const uint8_t> datagram) { heard->offer(from, datagram); });
  const UdpEndpoint peer = connection->remoteEndpoint();
  std::vector<DirectCandidate> targets{
      DirectCandidate{kCandidatePeerReflexive, "udp", peer.address().to_string(), peer.port()}};
  for (auto& c : orderDirectCandidates(reply->Service.DirectCandidates)) targets.push_back(std::move(c));
  auto punchStart = Clock::now();
  ctx->spawn(sendPunchProbes(ctx, packets, std::move(targets), kPunchDuration,
                             authenticatedPunchProbe(reply->AttemptID, reply->Secret, PunchSender::Connecting)));
  // Sending QUIC before the hosting side's probes got through would spoil
  // its NAT for this mapping as the old socket did; without any probe by
  // the end of the punching, the old peer address is tried all the same.
  while (heard->learned().empty() && Clock::now() < punchStart + kPunchDuration) {
    if (!co_await sleepFor(ctx, kProbeCheckInterval) || connection->isClosed()) co_return false;
  }
  UdpEndpoint to = heard->learned().empty() ? peer : probedPeer(heard->learned(), peer);
  if (Error err = connection->migrate(socket, to)) {
    event.reason += "; " + err.message();
    co_return false;
  }
  guard.moved = true;
  sources = std::move(fresh);
  event.newPath = pathText(sources, to);
  co_return true;
}

}  // namespace

asio::awaitable<void> keepDirectPathOpen(ContextPtr ctx, std::shared_ptr<QuicConnection> connection,
                                         DirectRepunch repunch) {
  std::vector<DirectCandidate> sources = repunch.sources;
  auto addresses = hostInterfaceIPv4Addresses();
  auto nextAddressCheck = Clock::now() + kAddressCheckInterval;
  auto notBefore = Clock::time_point::min();
  Clock::duration retryWait = kDirectStallLimit;
  while (!connection->isClosed()) {
    if (!co_await sleepFor(ctx, kStallCheckInterval)) co_return;
    auto now = Clock::now();
    std::string reason;
    Clock::time_point since;
    if (auto quiet = connection->unansweredFor(); quiet >= kDirectStallLimit) {
      reason = "no acknowledgement for " + formatMillis(quiet);
      since = now - quiet;
    }
    if (now >= nextAddressCheck) {
      nextAddressCheck = now + kAddressCheckInterval;
      auto current = hostInterfaceIPv4Addresses();
      if (current != addresses) {
        addresses = std::move(current);
        if (reason.empty()) {
          reason = "this machine's addresses changed";
          since = now;
        }
        notBefore = Clock::time_point::min();
      }
    }
    if (reason.empty() || now < notBefore) continue;
    DirectReroute event{pathText(sources, connection->remoteEndpoint()), "", reason};
    auto movedAt = Clock::now();
    bool moved = co_await moveToNewSocket(ctx, connection, repunch, sources, event);
    if (ctx->done() || connection->isClosed()) co_return;
    if (moved) {
      auto until = Clock::now() + kPunchDuration;
      while (connection->lastReceived() < movedAt && !connection->isClosed() && Clock::now() < until) {
        if (!co_await sleepFor(ctx, kProbeCheckInterval)) co_return;
      }
      if (connection->isClosed()) co_return;
    }
    event.recovered = moved && connection->lastReceived() >= movedAt;
    event.took = (event.recovered ? connection->lastReceived() : Clock::now()) - since;
    if (event.newPath.empty()) event.newPath = event.oldPath;
    retryWait =
        event.recovered ? Clock::duration(kDirectStallLimit) : std::min<Clock::duration>(retryWait * 2, kRetryCap);
    notBefore = Clock::now() + (event.recovered ? Clock::duration::zero() : retryWait);
    if (repunch.report) repunch.report(event);
  }
}

}  // namespace halvern
