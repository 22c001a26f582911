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
#include "core/port.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/wakeup.hpp"
#include "direct/copy_bidi.hpp"
#include "direct/datagram_socket_conn.hpp"
#include "direct/direct_handshake.hpp"
#include "direct/direct_tls.hpp"
#include "direct/punch.hpp"
#include "direct/punch_probe.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_errors.hpp"
#include "direct/quic_stream.hpp"
#include "private/direct_reason.hpp"
#include "private/direct_server.hpp"

namespace halvern {

namespace {

using namespace asio::experimental::awaitable_operators;

// An address the peer's packets were seen to come from.
constexpr const char* kCandidatePeerReflexive = "prflx";

// Why one candidate failed, in a few words.
std::string failureReason(const Error& err) {
  if (auto* closed = errorAs<QuicCloseError>(err); closed && closed->kind == QuicCloseError::Kind::HandshakeTimeout) {
    return "timed out";
  }
  if (errorAs<PinRefusedError>(err)) return "refused by the pin (" + err.message() + ")";
  return err.message();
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

asio::awaitable<Error> attemptDirect(ContextPtr ctx, asio::ip::udp::socket& udp, const PrivateConnectResponse& reply,
                                     DirectTrace trace, DirectCarry carry) {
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
  auto learnedOne = std::make_shared<Wakeup>(ctx->executor());
  socket->setForeignHandler([heard, learnedOne](const UdpEndpoint& from, std::span<const uint8_t> datagram) {
    if (heard->offer(from, datagram)) learnedOne->notify();
  });
  auto candidates = orderDirectCandidates(reply.Service.DirectCandidates);
  if (trace.punching) trace.punching(candidates);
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
  bool pinRefused = false;
  std::vector<std::string> tried;
  for (;;) {
    auto next = nextCandidate();
    if (!next) break;
    const DirectCandidate& candidate = *next;
    // The hosting side published this candidate: its text is theirs.
    std::string label = terminalSafe(candidate.address() + " (" + candidate.Type + ")");
    auto fail = [&](Error err) {
      std::string why = failureReason(err);
      if (errorAs<PinRefusedError>(err)) pinRefused = true;
      if (trace.failed) trace.failed(label, why);
      tried.push_back(label + ": " + why);
      last = std::move(err);
    };
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(candidate.Host, ec);
    if (ec || !isValidPort(candidate.Port)) {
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
    if (candidate.Type != kCandidatePeerReflexive && heardTaken < heard->learned().size()) {
      seen.erase(candidate.address());
      published.push_front(candidate);
      continue;
    }
    if (trace.dialing) trace.dialing(label);
    auto dialStart = std::chrono::steady_clock::now();
    auto dialing = endpoint->dial(remote, *tls, settings);
    auto stopping = attemptCtx->wait();
    // A published address behind a NAT that maps per destination may never
    // answer, while one the peer's probes came from answers at once: its
    // dial gives way to an address learned meanwhile, and comes after it.
    bool learned = candidate.Type == kCandidatePeerReflexive;
    auto learning = learned ? attemptCtx->wait() : learnedOne->wait();
    auto raced = co_await (std::move(dialing) || std::move(stopping) || std::move(learning));
    if (raced.index() == 2 && !learned) {
      seen.erase(candidate.address());
      published.push_front(candidate);
      continue;
    }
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
    if (trace.handshaken) trace.handshaken(label, connection->alpn());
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
    if (trace.committed) {
      DirectCommit commit{label, dialStart - punchStart, std::chrono::steady_clock::now() - dialStart};
      trace.committed(commit);
    }
    auto copied = co_await carry(ctx, stream);
    if (turnedAwayForCapacity(copied)) {
      // Nothing reached the service: the connection goes back to the caller
      // with what it had sent, for another path.
      connection->close(0, "");
      attemptCtx->cancel();
      co_await endpoint->shutdown();
      socket->close();
      co_return Error(std::make_shared<DirectCapacityError>(std::move(copied.unanswered)));
    }
    if (refusedByPeer(copied) && trace.proofRefused) trace.proofRefused(label);
    connection->close(0, "");
    co_return Error{};
  }
  if (!last) co_return makeError(kNoUsableDirectCandidates);
  Error detail = makeError("direct candidates tried: " + join(tried, "; "));
  std::vector<Error> both{last, detail};
  co_return Error(std::make_shared<DirectAttemptError>(std::move(both), pinRefused));
}

asio::awaitable<Error> tryDirectQUIC(ContextPtr ctx, asio::ip::udp::socket& udp, asio::ip::tcp::socket& local,
                                     std::shared_ptr<TrafficMeter> meter, const PrivateConnectResponse& reply,
                                     DirectCommitted committed) {
  DirectTrace trace;
  trace.committed = std::move(committed);
  trace.proofRefused = [meter](const std::string& candidate) {
    logStderr(meter.get(), colors().warn,
              "direct connection refused by " + candidate +
                  ": the hosting side did not accept the attempt (expired, used, or a wrong proof)" +
                  directReasonSuffix(DirectReason::proofRefused) + "\n");
  };
  DirectCarry carry = [&local, meter](ContextPtr c, std::shared_ptr<QuicStream> stream) -> asio::awaitable<CopyResult> {
    std::string nothingYet;
    co_return co_await copyBidi(c, local, std::move(stream), std::move(nothingYet), meter, kDirectUnansweredKeep);
  };
  auto attempt = attemptDirect(ctx, udp, reply, std::move(trace), std::move(carry));
  Error err = co_await std::move(attempt);
  // A connection turned away goes on to another path; any other committed
  // try has carried the local connection to its end.
  if (!err) {
    boost::system::error_code ignored;
    local.close(ignored);
  }
  co_return err;
}

}  // namespace halvern
