#include "private/connect_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>

#include "api/api_client.hpp"
#include "cli/console.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "direct/candidate_gather.hpp"
#include "direct/packet_conn.hpp"
#include "direct/port_mapper.hpp"
#include "direct/punch.hpp"
#include "direct/punch_opening.hpp"
#include "meter/path_counters.hpp"
#include "private/direct_reason.hpp"
#include "private/direct_server.hpp"
#include "private/identity.hpp"

namespace halvern {

namespace json = boost::json;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

void PrivateConnectRuntime::init() {
  std::weak_ptr<PrivateConnectRuntime> weak = weak_from_this();
  relays = std::make_shared<RelayStreams>(
      meter,
      [weak](std::string text) -> asio::awaitable<void> {
        if (auto s = weak.lock()) co_await s->sendText(std::move(text));
      },
      [weak](const std::string& id) {
        if (auto s = weak.lock()) {
          s->clearPath(id);
          s->noteStreamEnded(id);
        }
      });
}

asio::awaitable<void> PrivateConnectRuntime::sendText(std::string text) {
  // The local copy keeps the channel alive across the send even if ws is replaced meanwhile.
  // Without a channel the text is dropped, and a send error is not reported to the caller.
  if (auto conn = ws) (void)co_await conn->conn->send(std::move(text));
}

std::string PrivateConnectRuntime::currentPathLabel() const {
  if (paths.empty()) return std::string(connectionModeName(mode));
  std::map<std::string, int> counts;
  for (const auto& [id, path] : paths) ++counts[path];
  std::vector<std::string> parts;
  for (const auto& [path, n] : counts) parts.push_back(path + ":" + std::to_string(n));
  std::sort(parts.begin(), parts.end());
  return join(parts, " ");
}

void PrivateConnectRuntime::logInfo(std::string_view text, const LogFacts& facts) {
  logStdout(meterMode == "off" ? nullptr : meter.get(), colors().green, text, facts);
}

void PrivateConnectRuntime::logWarn(std::string_view text, const LogFacts& facts) {
  logStderr(meterMode == "off" ? nullptr : meter.get(), colors().warn, text, facts);
}

std::vector<std::string> PrivateConnectRuntime::meterLines(std::uint64_t sent, std::uint64_t received, double sendRate,
                                                           double recvRate) const {
  const Palette& c = colors();
  return {
      c.label + "Target:" + c.reset + " " +
          terminalSafe(target.MachineName + "/" + target.ServiceName + " (" + target.ServiceID + ")"),
      c.label + "Listen:" + c.reset + " " + listen + "  " + c.label + "Path:" + c.reset + " " + currentPathLabel(),
      c.label + "Traffic:" + c.reset + " up " + formatBytes(sendRate) + "/s down " + formatBytes(recvRate) +
          "/s sent " + formatBytes(static_cast<double>(sent)) + " recv " + formatBytes(static_cast<double>(received)),
  };
}

ConnectStatus PrivateConnectRuntime::statusSnapshot() const {
  ConnectStatus status;
  status.PID = static_cast<int>(::getpid());
  status.Target = target.MachineName + "/" + target.ServiceName;
  status.Listen = listen;
  status.Mode = std::string(connectionModeName(mode));
  for (const auto& [id, path] : paths) {
    auto reason = pathReasons.find(id);
    status.Connections.push_back({id, path, reason == pathReasons.end() ? std::string() : reason->second});
  }
  return status;
}

asio::awaitable<void> PrivateConnectRuntime::writeStatusLoop(ContextPtr ctx) {
  auto self = shared_from_this();
  std::string written;
  while (true) {
    ConnectStatus status = statusSnapshot();
    std::string text = encodeConnectStatus(status);
    if (text != written) {
      status.UpdatedAt = static_cast<std::int64_t>(std::time(nullptr));
      auto save = [status]() -> Error { return saveConnectStatus(status); };
      // A failed write is tried again on the next tick.
      Error err = co_await env.pool.run(save);
      if (!err) written = text;
    }
    bool ticked = co_await sleepFor(ctx, std::chrono::seconds(1));
    if (!ticked) co_return;
  }
}

asio::awaitable<Result<PrivateConnectResponse>> PrivateConnectRuntime::createAttempt(
    std::vector<DirectCandidate> sources) {
  json::object body{{"session_id", ws ? ws->sessionID : std::string()}, {"service_id", target.ServiceID}};
  if (!sources.empty()) body["source_candidates"] = candidatesToJSON(sources);
  PrivateConnectResponse reply;
  reply.SourceCandidates = sources;
  std::optional<json::value> payload = json::value(std::move(body));
  if (auto err = co_await env.api.requestInto(opts.Server, opts.Token, "POST", kPrivateConnectPath, std::move(payload),
                                              reply)) {
    co_return err;
  }
  co_return reply;
}

asio::awaitable<bool> PrivateConnectRuntime::waitForDirectSlot(ContextPtr ctx,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  ScopedHook wakeOnEnd(ctx, [self] { self->slotFreed_.notify(); });
  while (directInProgress >= kDirectPreAuthSlots && !ctx->done() && std::chrono::steady_clock::now() < deadline) {
    co_await slotFreed_.waitUntil(deadline);
  }
  co_return !ctx->done() && directInProgress < kDirectPreAuthSlots;
}

void PrivateConnectRuntime::releaseDirectSlot() {
  if (directInProgress > 0) --directInProgress;
  slotFreed_.notify();
}

void PrivateConnectRuntime::noteNatMapping(const NatMappingReport& report) {
  if (loggedNat_ == report.mapping) return;
  loggedNat_ = report.mapping;
  logInfo(natMappingLine(report) + "\n");
}

asio::awaitable<std::shared_ptr<PortMapper>> PrivateConnectRuntime::mapConnectionPort(ContextPtr ctx,
                                                                                      const std::string& id, int port,
                                                                                      NatMapping nat) {
  auto self = shared_from_this();
  // Behind an endpoint-dependent NAT no published address reaches this
  // socket; behind any NAT the probes of a hosting side whose own NAT maps
  // per destination come from a port nobody could have told it.
  bool pays =
      nat == NatMapping::endpointDependent || (nat == NatMapping::endpointIndependent &&
                                               natMappingOf(target.DirectCandidates) == NatMapping::endpointDependent);
  if (!pays || port == 0) co_return nullptr;
  if (portMappingOffered({}, target.DirectCandidates)) co_return nullptr;
  auto started = std::chrono::steady_clock::now();
  if (started < portMappingQuietUntil_) co_return nullptr;
  auto options = gatewayPortMapping(env.pool);
  if (!options) co_return nullptr;
  options->memory = gatewayMemory_;
  auto mapper = PortMapper::start(ctx, port, std::move(*options), nullptr);
  co_await mapper->waitFirst(kPortMappingGatherWait);
  if (!mapper->mapping()) {
    mapper->close();
    portMappingQuietUntil_ = std::chrono::steady_clock::now() + kConnectPortMappingQuiet;
    co_return nullptr;
  }
  const auto& m = *mapper->mapping();
  logInfo("connection " + id + " port mapping: " + m.address() + " via " + m.protocol + " in " +
          formatMillis(std::chrono::steady_clock::now() - started) + "\n");
  co_return mapper;
}

asio::awaitable<void> PrivateConnectRuntime::handleLocalConn(ContextPtr ctx, tcp::socket local) {
  auto self = shared_from_this();
  auto id = randomHexID("pc", 12);
  if (!id) {
    logWarn("connection id failed: " + id.error().message() + "\n");
    co_return;
  }
  boost::system::error_code ignored;
  local.set_option(tcp::no_delay(true), ignored);
  std::string unsent;
  // Why the connection goes to the relay; none in mode "relay", which asks for it.
  std::optional<DirectReason> relayReason;
  bool slotFree = directInProgress < kDirectPreAuthSlots;
  std::string slotsTaken = std::to_string(kDirectPreAuthSlots) + " direct connections to " + target.MachineName + "/" +
                           target.ServiceName + " are in progress";
  if (mode == ConnectionMode::Direct && !slotFree) {
    logInfo("connection " + *id + " waits for a direct slot: " + slotsTaken + "\n");
    slotFree = co_await waitForDirectSlot(ctx, std::chrono::steady_clock::now() + kDirectDialTimeout);
    if (!slotFree) {
      if (!ctx->done()) {
        pathCounters().directAttempt(DirectAttemptResult::failed);
        logWarn("direct connection failed: " + slotsTaken + " and none ended within " +
                std::to_string(kDirectDialTimeout.count()) + " ms" + directReasonSuffix(DirectReason::peerBusy) + "\n");
      }
      co_return;
    }
  }
  if (mode == ConnectionMode::Auto && !slotFree) {
    pathCounters().directAttempt(DirectAttemptResult::skipped);
    logInfo("connection " + *id + " skips direct: " + slotsTaken + "\n");
    relayReason = DirectReason::peerBusy;
  }
  bool goesDirect = mode != ConnectionMode::Relay && slotFree;
  // No STUN server answered this machine a moment ago: mode "auto" does not
  // wait for that again while the service is out on the network.
  if (mode == ConnectionMode::Auto && goesDirect && std::chrono::steady_clock::now() < udpSilentUntil_) {
    DirectFacts known;
    known.stunServers = stun.size();
    known.peerReflexive = peerPublishesAddress(target.DirectCandidates);
    if (auto impossible = directImpossible(known)) {
      pathCounters().directAttempt(DirectAttemptResult::skipped);
      logInfo("connection " + *id + " direct not possible: " + impossible->why + "\n");
      relayReason = impossible->reason;
      goesDirect = false;
    }
  }
  if (goesDirect) {
    ++directInProgress;
    struct Release {
      PrivateConnectRuntime* runtime;
      ~Release() { runtime->releaseDirectSlot(); }
    } release{this};
    udp::socket socket(ctx->executor());
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) {
      pathCounters().directAttempt(DirectAttemptResult::failed);
      logWarn("direct UDP socket failed: listen udp4 0.0.0.0:0: " + lowerFirst(ec.message()) +
              directReasonSuffix(DirectReason::localUdpBlocked) + "\n");
      co_return;
    }
    SocketPacketConn packets(socket);
    auto gatherStart = std::chrono::steady_clock::now();
    auto gathered = co_await gatherDirectCandidates(packets, stun);
    noteNatMapping(gathered.nat);
    if (!stun.empty()) {
      udpSilentUntil_ = gathered.nat.reflexive.empty() ? std::chrono::steady_clock::now() + kConnectUDPSilenceMemory
                                                       : std::chrono::steady_clock::time_point{};
    }
    // Our NAT opens toward the service's published candidates while we ask
    // for the attempt, before the hosting side hears of it (see
    // punch_opening.hpp). The passes end with the request.
    auto opening = Context::withCancel(ctx);
    struct EndOpening {
      ContextPtr ctx;
      ~EndOpening() { ctx->cancel(); }
    } endOpening{opening};
    auto towardService = orderDirectCandidates(target.DirectCandidates);
    bool opened = sendOpeningPass(packets, towardService);
    if (opened) {
      opening->spawn(sendPunchProbes(opening, std::make_shared<SocketPacketConn>(socket), towardService, kPunchDuration,
                                     {}, kPunchDuration));
    }
    auto mapper = co_await mapConnectionPort(ctx, *id, socket.local_endpoint(ec).port(), gathered.nat.mapping);
    // The mapping lasts as long as the connection's socket.
    struct Unmap {
      std::shared_ptr<PortMapper> mapper;
      ~Unmap() {
        if (mapper) mapper->close();
      }
    } unmap{mapper};
    auto sources = withPortMapping(gathered.candidates, mapper ? mapper->mapping() : std::nullopt);
    if (opened) markOpenedTowardPeer(sources, towardService);
    auto attemptStart = std::chrono::steady_clock::now();
    auto reply = co_await createAttempt(sources);
    auto attemptEnd = std::chrono::steady_clock::now();
    opening->cancel();
    if (!reply) {
      pathCounters().directAttempt(DirectAttemptResult::failed);
      logWarn("connect attempt failed: " + reply.error().message() + directReasonSuffix(DirectReason::serverRefused) +
              "\n");
      co_return;
    }
    // The next connection opens toward what the service publishes now.
    target.DirectCandidates = reply->Service.DirectCandidates;
    // Where no path can open, mode "auto" goes to the relay without spending
    // the punching window first; mode "direct" still tries, having nowhere
    // else to go.
    DirectFacts facts = directFactsOf(gathered, stun.size(), *reply);
    facts.portMapping = portMappingOffered(sources, reply->Service.DirectCandidates);
    auto impossible = directImpossible(facts);
    bool skipDirect = impossible && mode == ConnectionMode::Auto;
    if (skipDirect) {
      pathCounters().directAttempt(DirectAttemptResult::skipped);
      relayReason = impossible->reason;
    }
    if (impossible) logInfo("connection " + *id + " direct not possible: " + impossible->why + "\n");
    if (!skipDirect) {
      setPath(*id, "direct");
      logInfo("connection " + *id + " trying direct (" + std::to_string(sources.size()) + " source candidate(s), " +
              std::to_string(reply->Service.DirectCandidates.size()) + " destination candidate(s))\n");
    }
    Error err = makeError(kDirectUnavailable);
    // Open on the direct path from the commit until the try returns.
    std::optional<CountedConnection> directOpen;
    if (tryDirect && !skipDirect) {
      // Where the set-up time went, for whoever wonders why a connection is slow to start.
      DirectCommitted committed = [this, self, &directOpen, id = *id, gathering = attemptStart - gatherStart,
                                   attempt = attemptEnd - attemptStart](const DirectCommit& c) {
        directOpen.emplace(TrafficPath::direct);
        pathReasons[id] = std::string(directReasonCode(DirectReason::ok));
        logInfo("connection " + id + " direct via " + c.candidate + ": gathering " + formatMillis(gathering) +
                    ", attempt " + formatMillis(attempt) + ", punching " + formatMillis(c.punching) + ", handshake " +
                    formatMillis(c.handshake) + "\n",
                {{"event", "opened"},
                 {"connection", id},
                 {"path", "direct"},
                 {"candidate", c.candidate},
                 {"reason", std::string(directReasonCode(DirectReason::ok))}});
      };
      DirectRepunch repunch;
      repunch.stun = stun;
      repunch.sources = sources;
      repunch.attempt = [this, self](std::vector<DirectCandidate> fresh) { return createAttempt(std::move(fresh)); };
      repunch.report = [this, self, id = *id](const DirectReroute& r) {
        std::string line = "connection " + id + " moved: " + r.oldPath + " now " + r.newPath + " (" + r.reason + "), " +
                           (r.recovered ? "recovered after " : "not recovered after ") + formatMillis(r.took) + "\n";
        if (r.recovered) {
          logInfo(line);
        } else {
          logWarn(line);
        }
      };
      auto attempt = tryDirect(ctx, socket, local, meter, *reply, std::move(committed), std::move(repunch));
      err = co_await std::move(attempt);
      directOpen.reset();
    }
    if (!err) {
      pathCounters().directAttempt(DirectAttemptResult::direct);
      logInfo("connection " + *id + " direct closed\n", {{"event", "closed"}, {"connection", *id}, {"path", "direct"}});
      clearPath(*id);
      co_return;
    }
    socket.close(ignored);
    clearPath(*id);
    // A stop ended the try: nothing to fall back to, nothing to report.
    if (ctx->done()) co_return;
    if (!skipDirect) pathCounters().connectionFailed(TrafficPath::direct);
    noteDirectFailure(err, facts);
    DirectReason reason = judgeDirect(facts);
    std::string code(directReasonCode(reason));
    if (mode == ConnectionMode::Direct) {
      pathCounters().directAttempt(DirectAttemptResult::failed);
      logWarn("direct connection failed: " + err.message() + directReasonSuffix(reason) + "\n",
              {{"connection", *id}, {"reason", code}});
      co_return;
    }
    if (!skipDirect) {
      pathCounters().directAttempt(DirectAttemptResult::relayFallback);
      logWarn("direct connection failed, falling back to relay: " + err.message() + directReasonSuffix(reason) + "\n",
              {{"connection", *id}, {"reason", code}});
      relayReason = reason;
    }
    if (auto* turnedAway = errorAs<DirectCapacityError>(err)) unsent = turnedAway->unsent;
  }
  setPath(*id, "relay");
  if (relayReason) pathReasons[*id] = std::string(directReasonCode(*relayReason));
  LogFacts opened{{"event", "opened"}, {"connection", *id}, {"path", "relay"}};
  if (relayReason) opened.push_back({"reason", std::string(directReasonCode(*relayReason))});
  logInfo("connection " + *id + " using relay\n", opened);
  co_await handleRelayConn(ctx, *id, std::move(local), std::move(unsent));
}

}  // namespace halvern
