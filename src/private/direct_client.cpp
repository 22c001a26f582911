#include "private/direct_client.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <optional>
#include <set>

#include "cli/console.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "direct/copy_bidi.hpp"
#include "direct/datagram_socket_conn.hpp"
#include "direct/direct_handshake.hpp"
#include "direct/punch.hpp"
#include "direct/punch_probe.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_errors.hpp"
#include "direct/quic_stream.hpp"
#include "private/direct_reroute.hpp"
#include "private/direct_server.hpp"

namespace halvern {

namespace {

using namespace asio::experimental::awaitable_operators;

// Why one candidate failed, in a few words.
std::string failureReason(const Error& err) {
  if (auto* closed = errorAs<QuicCloseError>(err); closed && closed->kind == QuicCloseError::Kind::HandshakeTimeout) {
    return "timed out";
  }
  std::string text = err.message();
  if (text == "direct peer SPKI pin mismatch" || text == "direct peer sent an invalid certificate chain") {
    return "refused by the pin (" + text + ")";
  }
  return text;
}

// The peer closed the connection before a single byte or the end of the
// stream came back: the hosting side refused the handshake.
bool refusedByPeer(const CopyResult& copied) {
  auto* closed = errorAs<QuicCloseError>(copied.error);
  return copied.received == 0 && closed && closed->byPeer && closed->kind == QuicCloseError::Kind::Application &&
         closed->code == 0;
}

// The peer closed for want of a slot before anything came back, and every
// byte sent is still at hand.
bool turnedAwayForCapacity(const CopyResult& copied) {
  auto* closed = errorAs<QuicCloseError>(copied.error);
  return copied.received == 0 && copied.unansweredKept && closed && closed->byPeer &&
         closed->kind == QuicCloseError::Kind::Application && closed->code == kDirectCapacityCode;
}

}  // namespace

asio::awaitable<Error> tryDirectQUIC(ContextPtr ctx, asio::ip::udp::socket& udp, asio::ip::tcp::socket& local,
                                     std::shared_ptr<TrafficMeter> meter, const PrivateConnectResponse& reply,
                                     DirectCommitted committed, DirectRepunch repunch) {
  const auto& peer = reply.Service.Peer;
  if (!reply.DirectAvailable || !peer || peer->Protocol != kDirectProtocol || peer->SPKISHA256.empty()) {
    co_return makeError(kUpgradeRequired);
  }
  if (reply.Service.DirectCandidates.empty()) co_return makeError(kNoDirectCandidates);
  auto tls = pinnedDirectTLS(peer->SPKISHA256);
  if (!tls) co_return tls.error();

  auto attemptCtx = Context::withCancel(ctx);
  struct CancelOnExit {
    ContextPtr ctx;
    ~CancelOnExit() { ctx->cancel(); }
  } cancelOnExit{attemptCtx};

  auto socket = DatagramSocket::adopt(std::move(udp));
  auto packets = stunConnForDatagramSocket(socket);
  // Where the hosting side's punch probes come from: its NAT's mapping toward
  // this socket, which a NAT that maps per destination does not publish.
  // Only a probe that proves the attempt's secret counts: anyone who can
  // reach this socket can send the plain one. (Gathering is over; STUN
  // answers are no longer needed here.)
  auto heard = std::make_shared<PeerReflexiveLearner>(
      authenticatedPunchProbe(reply.AttemptID, reply.Secret, PunchSender::Hosting));
  socket->setForeignHandler(
      [heard](const UdpEndpoint& from, std::span<const uint8_t> datagram) { heard->offer(from, datagram); });
  auto candidates = orderDirectCandidates(reply.Service.DirectCandidates);
  auto punchStart = std::chrono::steady_clock::now();
  attemptCtx->spawn(sendPunchProbes(attemptCtx, packets, candidates, kPunchDuration,
                                    authenticatedPunchProbe(reply.AttemptID, reply.Secret, PunchSender::Connecting)));
  auto endpoint = QuicEndpoint::create(socket);
  // However the try ends (a stop cancels this coroutine at any await), its
  // connections close and the socket goes with them, in a task of their own.
  struct RetireOnExit {
    std::shared_ptr<QuicEndpoint> endpoint;
    ContextPtr stop;
    ~RetireOnExit() {
      asio::co_spawn(stop->executor(), retireEndpoint(endpoint, stop, kDirectStopCloseLimit), asio::detached);
    }
  } retireOnExit{endpoint, ctx};
  QuicSettings settings = directQuicSettings();
  settings.handshakeTimeout = kDirectDialTimeout;

  // The published candidates in order, with any address the peer's probes
  // came from first once it is known. Learned addresses are capped and kept
  // apart, so they can delay the published ones but never replace them.
  std::deque<DirectCandidate> published(candidates.begin(), candidates.end());
  std::set<std::string> seen;
  size_t heardTaken = 0;
  auto nextCandidate = [&]() -> std::optional<DirectCandidate> {
    while (heardTaken < heard->learned().size()) {
      const UdpEndpoint& from = heard->learned()[heardTaken++];
      DirectCandidate c{kCandidatePeerReflexive, "udp", from.address().to_string(), from.port()};
      if (seen.insert(c.address()).second) return c;
    }
    while (!published.empty()) {
      DirectCandidate c = std::move(published.front());
      published.pop_front();
      if (!c.Network.empty() && c.Network != "udp") continue;
      if (seen.insert(c.address()).second) return c;
    }
    return std::nullopt;
  };

  Error last;
  std::vector<std::string> tried;
  for (;;) {
    auto next = nextCandidate();
    if (!next) break;
    const DirectCandidate& candidate = *next;
    // The hosting side published this candidate: its text is theirs.
    std::string label = terminalSafe(candidate.address() + " (" + candidate.Type + ")");
    auto fail = [&](Error err) {
      tried.push_back(label + ": " + failureReason(err));
      last = std::move(err);
    };
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(candidate.Host, ec);
    if (ec || candidate.Port < 1 || candidate.Port > 65535) {
      fail(makeError("resolve udp " + terminalSafe(candidate.address()) + ": invalid address"));
      continue;
    }
    UdpEndpoint remote(ip, static_cast<unsigned short>(candidate.Port));
    // An address behind a NAT is dialled once our opening probes have had
    // their time (see kPunchOpeningPhase). An address the peer's probes came
    // from needs no wait: its NAT is open toward us already.
    if (candidate.Type == kCandidateSrflx) {
      bool waited = co_await sleepFor(attemptCtx, punchStart + kPunchOpeningPhase - std::chrono::steady_clock::now());
      if (!waited) {
        fail(attemptCtx->err());
        break;
      }
    }
    auto dialStart = std::chrono::steady_clock::now();
    auto dialing = endpoint->dial(remote, *tls, settings);
    auto stopping = attemptCtx->wait();
    auto raced = co_await (std::move(dialing) || std::move(stopping));
    if (raced.index() != 0) {
      fail(attemptCtx->err());
      break;
    }
    auto& dialed = std::get<0>(raced);
    if (!dialed) {
      fail(dialed.error());
      continue;
    }
    auto connection = *dialed;
    auto opened = co_await connection->openStream();
    if (!opened) {
      connection->close(0, "");
      fail(opened.error());
      continue;
    }
    auto stream = *opened;
    auto ekm = directExporter(*connection, reply.AttemptID, reply.Service.ServiceID);
    if (!ekm) {
      connection->close(0, "");
      fail(ekm.error());
      continue;
    }
    DirectHandshake handshake{
        kDirectHandshakeVersion, reply.AttemptID, reply.Service.ServiceID,
        base64URLEncode(directProof(reply.Secret, *ekm, reply.AttemptID, reply.Service.ServiceID))};
    std::string line = encodeDirectHandshake(handshake);
    if (Error err = co_await stream->write(line)) {
      connection->close(0, "");
      fail(err);
      continue;
    }
    // Committed: from here on the local connection belongs to this path.
    if (committed) {
      DirectCommit commit{label, dialStart - punchStart, std::chrono::steady_clock::now() - dialStart};
      committed(commit);
    }
    if (repunch.attempt) attemptCtx->spawn(keepDirectPathOpen(attemptCtx, connection, repunch));
    std::string nothingYet;
    auto copied = co_await copyBidi(ctx, local, stream, std::move(nothingYet), meter, kDirectUnansweredKeep);
    if (turnedAwayForCapacity(copied)) {
      // Nothing reached the service: the connection goes back to the caller
      // with what it had sent, for another path.
      connection->close(0, "");
      attemptCtx->cancel();
      co_await endpoint->shutdown();
      socket->close();
      co_return Error(std::make_shared<DirectCapacityError>(std::move(copied.unanswered)));
    }
    if (refusedByPeer(copied)) {
      logStderr(meter.get(), colors().warn,
                "direct connection refused by " + label +
                    ": the hosting side did not accept the attempt (expired, used, or a wrong proof)\n");
    }
    boost::system::error_code ignored;
    local.close(ignored);
    connection->close(0, "");
    co_return Error{};
  }
  if (!last) co_return makeError(kNoUsableDirectCandidates);
  Error detail = makeError("direct candidates tried: " + join(tried, "; "));
  std::vector<Error> both{last, detail};
  co_return joinErrors(std::move(both));
}

}  // namespace halvern
