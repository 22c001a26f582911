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
#include "direct/birthday.hpp"
#include "direct/copy_bidi.hpp"
#include "direct/datagram_socket_conn.hpp"
#include "direct/direct_handshake.hpp"
#include "direct/direct_tls.hpp"
#include "direct/punch.hpp"
#include "direct/punch_opening.hpp"
#include "direct/punch_probe.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_errors.hpp"
#include "direct/quic_stream.hpp"
#include "private/direct_reason.hpp"
#include "private/direct_reroute.hpp"
#include "private/direct_server.hpp"

namespace halvern {

namespace {

using namespace asio::experimental::awaitable_operators;

// The peer's address as one of our birthday sockets heard it.
constexpr const char* kCandidateBirthday = "birthday";

// Where the hard side's guessing landed, for the dial loop to take once.
struct BirthdayLanding {
  std::optional<BirthdayHit> hit;
  bool taken = false;
  bool committed = false;  // the guessing is no longer needed
};

asio::awaitable<void> awaitBirthdayLanding(ContextPtr ctx, UdpEndpoint target, std::string probe, std::string expected,
                                           std::shared_ptr<BirthdayLanding> landing, std::shared_ptr<Wakeup> news) {
  // Named, not braced temporaries: g++ 12 mishandles those as a coroutine's
  // by-value parameters.
  BirthdaySocketsOptions options;
  std::function<bool()> stop = [landing] { return landing->committed; };
  auto hit = co_await openBirthdaySockets(ctx, target, std::move(probe), std::move(expected), options, std::move(stop));
  if (!hit) co_return;
  landing->hit.emplace(std::move(*hit));
  news->notify();
}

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
                                     DirectTrace trace, DirectCarry carry, DirectRepunch repunch) {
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
  // News for the dial loop: an address learned from the peer's probes, or a
  // birthday landing. Either goes before the published candidates.
  auto news = std::make_shared<Wakeup>(socket->executor());
  // Where the hosting side's punch probes come from: its NAT's mapping toward
  // this socket, which a NAT that maps per destination does not publish.
  // Only a probe that proves the attempt's secret counts: anyone who can
  // reach this socket can send the plain one. (Gathering is over; STUN
  // answers are no longer needed here.)
  const std::string hostingProbe = authenticatedPunchProbe(reply.AttemptID, reply.Secret, PunchSender::Hosting);
  const std::string connectingProbe = authenticatedPunchProbe(reply.AttemptID, reply.Secret, PunchSender::Connecting);
  auto heard = std::make_shared<PeerReflexiveLearner>(hostingProbe);
  socket->setForeignHandler([heard, news](const UdpEndpoint& from, std::span<const uint8_t> datagram) {
    if (heard->offer(from, datagram)) news->notify();
  });
  auto candidates = orderDirectCandidates(reply.Service.DirectCandidates);
  if (trace.punching) trace.punching(candidates);
  // One side mapping per destination, the other per socket: the hard side
  // guesses with many sockets, the easy one with many ports. The hard side's
  // probes never reach the easy side's NAT (see birthday.hpp).
  auto plan = planBirthday(reply.SourceCandidates, reply.Service.DirectCandidates);
  auto punchStart = std::chrono::steady_clock::now();
  attemptCtx->spawn(sendPunchProbes(attemptCtx, packets, candidates, kPunchDuration, connectingProbe,
                                    punchOpeningFor(PunchSender::Connecting, plan.role, candidates)));
  auto landing = std::make_shared<BirthdayLanding>();
  if (plan.role == BirthdayRole::hard) {
    attemptCtx->spawn(awaitBirthdayLanding(attemptCtx, plan.target, connectingProbe, hostingProbe, landing, news));
  } else if (plan.role == BirthdayRole::easy) {
    std::function<bool()> landed = [heard, landing] { return landing->committed || !heard->learned().empty(); };
    attemptCtx->spawn(sendBirthdayProbes(attemptCtx, packets, plan.target.address(), connectingProbe, kBirthdayWindow,
                                         std::move(landed)));
  }
  const auto birthdayEnd = punchStart + kBirthdayWindow;
  auto endpoint = QuicEndpoint::create(socket);
  // However the try ends (a stop cancels this coroutine at any await), its
  // connections close and the socket goes with them, in a task of their own.
  struct RetireOnExit {
    std::shared_ptr<QuicEndpoint> endpoint;
    ContextPtr stop;
    ~RetireOnExit() {
      if (endpoint) {
        asio::co_spawn(stop->executor(), retireEndpoint(endpoint, stop, kDirectStopCloseLimit), asio::detached);
      }
    }
  } retireOnExit{endpoint, ctx}, retireBirthdayOnExit{nullptr, ctx};
  QuicSettings settings = directQuicSettings();
  settings.handshakeTimeout = kDirectDialTimeout;

  // The published candidates in order, with a birthday landing and any
  // address the peer's probes came from first once known. Learned addresses
  // are capped and kept apart, so they can delay the published ones but
  // never replace them.
  struct Route {
    DirectCandidate candidate;
    std::shared_ptr<QuicEndpoint> endpoint;
    bool published = false;
  };
  std::deque<DirectCandidate> published(candidates.begin(), candidates.end());
  std::set<std::string> seen;
  size_t heardTaken = 0;
  // The hard side dials the easy side's reflexive address from its main
  // socket only once the guessing is over (see birthday.hpp).
  std::optional<DirectCandidate> heldBack;
  auto isBirthdayTarget = [&](const DirectCandidate& c) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(c.Host, ec);
    return !ec && isValidPort(c.Port) && UdpEndpoint(ip, static_cast<unsigned short>(c.Port)) == plan.target;
  };
  auto hasNews = [&] { return (landing->hit && !landing->taken) || heardTaken < heard->learned().size(); };
  auto nextCandidate = [&]() -> std::optional<Route> {
    if (landing->hit && !landing->taken) {
      landing->taken = true;
      // The socket the probe reached is the one whose mapping the peer's
      // NAT lets through: the dial goes from it.
      auto landed = DatagramSocket::adopt(std::move(landing->hit->socket));
      retireBirthdayOnExit.endpoint = QuicEndpoint::create(landed);
      const auto& from = landing->hit->from;
      return Route{{kCandidateBirthday, "udp", from.address().to_string(), from.port()}, retireBirthdayOnExit.endpoint};
    }
    while (heardTaken < heard->learned().size()) {
      const UdpEndpoint& from = heard->learned()[heardTaken++];
      DirectCandidate c{kCandidatePeerReflexive, "udp", from.address().to_string(), from.port()};
      if (seen.insert(c.address()).second) return Route{c, endpoint};
    }
    while (!published.empty()) {
      DirectCandidate c = std::move(published.front());
      published.pop_front();
      if (!c.Network.empty() && c.Network != "udp") continue;
      if (plan.role == BirthdayRole::hard && !heldBack && isBirthdayTarget(c) &&
          std::chrono::steady_clock::now() < birthdayEnd) {
        heldBack = std::move(c);
        continue;
      }
      if (seen.insert(c.address()).second) return Route{c, endpoint, true};
    }
    if (heldBack && std::chrono::steady_clock::now() >= birthdayEnd) {
      DirectCandidate c = std::move(*heldBack);
      heldBack.reset();
      if (seen.insert(c.address()).second) return Route{c, endpoint, true};
    }
    return std::nullopt;
  };

  Error last;
  bool pinRefused = false;
  std::vector<std::string> tried;
  for (;;) {
    auto next = nextCandidate();
    if (!next && plan.role != BirthdayRole::none && std::chrono::steady_clock::now() < birthdayEnd) {
      // Nothing left to dial but the guessing still runs: wait for it.
      co_await news->waitUntil(attemptCtx, birthdayEnd);
      if (attemptCtx->done()) {
        last = attemptCtx->err();
        break;
      }
      continue;
    }
    if (!next) break;
    const DirectCandidate& candidate = next->candidate;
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
    // their time (see kPunchOpeningPhase), or as soon as the peer's probe
    // arrives: an address it came from needs no wait, its NAT is open toward
    // us already.
    if (candidate.Type == kCandidateSrflx) {
      const auto opened = punchStart + kPunchOpeningPhase;
      while (!hasNews() && !attemptCtx->done() && std::chrono::steady_clock::now() < opened) {
        co_await news->waitUntil(attemptCtx, opened);
      }
      if (attemptCtx->done()) {
        fail(attemptCtx->err());
        break;
      }
    }
    if (next->published && hasNews()) {
      seen.erase(candidate.address());
      published.push_front(candidate);
      continue;
    }
    if (trace.dialing) trace.dialing(label);
    auto dialStart = std::chrono::steady_clock::now();
    auto dialing = next->endpoint->dial(remote, *tls, settings);
    auto stopping = attemptCtx->wait();
    // A published address behind a NAT that maps per destination may never
    // answer, while one the peer's probes came from (or a birthday landing)
    // answers at once: its dial gives way to such news, and comes after it.
    // The peer's probe from the very address being dialled only confirms it.
    auto newsBesidesThis = [&] {
      while (heardTaken < heard->learned().size() && heard->learned()[heardTaken] == remote) ++heardTaken;
      return hasNews();
    };
    auto preempted = [&]() -> asio::awaitable<void> {
      while (!(next->published && newsBesidesThis())) co_await news->waitOrThrow();
    };
    auto raced = co_await (std::move(dialing) || std::move(stopping) || preempted());
    if (raced.index() == 2) {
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
    landing->committed = true;
    if (trace.committed) {
      DirectCommit commit{label, dialStart - punchStart, std::chrono::steady_clock::now() - dialStart};
      trace.committed(commit);
    }
    if (repunch.attempt) attemptCtx->spawn(keepDirectPathOpen(attemptCtx, connection, repunch));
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
                                     DirectCommitted committed, DirectRepunch repunch) {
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
  auto attempt = attemptDirect(ctx, udp, reply, std::move(trace), std::move(carry), std::move(repunch));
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
