#include "private/direct_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "cli/console.hpp"
#include "core/crypto.hpp"
#include "core/deadline.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "direct/birthday.hpp"
#include "direct/candidate_gather.hpp"
#include "direct/candidate_refresh.hpp"
#include "direct/copy_bidi.hpp"
#include "direct/datagram_socket_conn.hpp"
#include "direct/direct_handshake.hpp"
#include "direct/punch.hpp"
#include "direct/punch_opening.hpp"
#include "direct/punch_probe.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_stream.hpp"
#include "direct/stun_client.hpp"
#include "meter/path_counters.hpp"
#include "tunnel/local_tcp_conn.hpp"

namespace halvern {

namespace {

using tcp = asio::ip::tcp;

// After a clean end of both directions the connecting side closes the
// connection once it has read everything. Closing from here could reach a
// peer that has not yet read what it acknowledged, and a QUIC stack may drop
// such bytes when the close arrives; this bounds the wait for a peer that
// never closes.
constexpr std::chrono::seconds kPeerCloseGrace{3};

// Expiry times arrive as JSON numbers; anything unusable has expired.
std::int64_t expiryOf(double value) {
  // Zero is never later than the current time, so such an entry is swept out as soon as it is
  // stored.
  if (!std::isfinite(value) || value <= 0) return 0;
  // Converting a double outside the integer's range is undefined, so values are capped just below
  // the limit of about 9.22e18: 1e19 becomes INT64_MAX, while 1000.9 is cut to 1000.
  if (value >= 9e18) return INT64_MAX;
  return static_cast<std::int64_t>(value);
}

// Closes the connection when the context reaches its deadline (not when it
// ends otherwise: the server's own end closes with its own code).
class DeadlineClose {
 public:
  // The hook gets a raw pointer to the context, because a shared one would let the context's own
  // hook keep it alive.
  DeadlineClose(const ContextPtr& parent, std::chrono::steady_clock::duration timeout,
                std::shared_ptr<QuicConnection> connection)
      : limit_(Context::withTimeout(parent, timeout)), hook_(limit_, [limit = limit_.get(), connection] {
          if (errorIs(limit->err(), deadlineExceeded())) connection->close(0, "");
        }) {}

 private:
  // Must stay declared before hook_, which is built from it and has to be destroyed first.
  ContextPtr limit_;
  ScopedHook hook_;
};

}  // namespace

QuicSettings directQuicSettings() {
  QuicSettings settings;
  settings.maxIdleTimeout = std::chrono::seconds(120);
  // Below the 120 s idle limit and the 30 s after which many home routers
  // forget a quiet UDP mapping: a quiet interactive session stays up.
  settings.keepAliveInterval = kDirectKeepAliveInterval;
  settings.busyKeepAliveInterval = kDirectBusyKeepAliveInterval;
  // A closing connection waits this long at most for its last bytes to be
  // acknowledged.
  settings.drainTimeout = std::chrono::seconds(5);
  return settings;
}

asio::awaitable<Result<std::shared_ptr<DirectServer>>> DirectServer::start(ContextPtr ctx, ServiceLookup services,
                                                                           std::shared_ptr<TrafficMeter> meter,
                                                                           std::vector<std::string> stun,
                                                                           Options options) {
  auto tls = generateQUICServerTLS();
  if (!tls) co_return tls.error();
  auto socket = DatagramSocket::open(ctx->executor(), UdpEndpoint(asio::ip::address_v4::any(), 0));
  if (!socket) co_return socket.error();
  std::shared_ptr<DirectServer> server(new DirectServer());
  server->options_ = std::move(options);
  server->services_ = std::move(services);
  server->meter_ = std::move(meter);
  server->stun_ = std::move(stun);
  server->socket_ = *socket;
  server->authorized_ = std::make_unique<Wakeup>(ctx->executor());
  server->packets_ = stunConnForDatagramSocket(server->socket_);
  server->socket_->start();
  // STUN answers come through the socket's receive loop, so gathering and
  // QUIC could share it; the candidates are still known before anyone dials.
  std::vector<std::string> servers = server->stun_;
  auto gatherStart = std::chrono::steady_clock::now();
  std::weak_ptr<DirectServer> weak = server;
  // The router is asked while STUN runs; a mapping granted later than
  // gathering takes is published with the next registration.
  if (server->options_.mapPort) {
    server->portMapper_ = PortMapper::start(ctx, server->socket_->localEndpoint().port(), server->options_.portMapping,
                                            [weak](const std::optional<PortMapping>& mapping) {
                                              if (auto s = weak.lock()) s->notePortMapping(mapping);
                                            });
  }
  auto gathered = co_await gatherDirectCandidates(*server->packets_, servers);
  if (server->portMapper_) {
    co_await server->portMapper_->waitFirst(gatherStart + kPortMappingGatherWait - std::chrono::steady_clock::now());
  }
  server->candidates_ =
      withPortMapping(gathered.candidates, server->portMapper_ ? server->portMapper_->mapping() : std::nullopt);
  server->gathered_ = true;
  server->nat_ = std::move(gathered.nat);
  server->endpoint_ = QuicEndpoint::create(server->socket_);
  server->tls_ = tls->tls;
  server->endpoint_->listen(tls->tls, directQuicSettings());
  server->peer_ = DirectPeer{tls->protocol, tls->pin};
  server->ctx_ = Context::withCancel(ctx);
  server->ctx_->onDone([weak] {
    if (auto s = weak.lock()) s->close();
  });
  if (server->ctx_->done()) co_return server;
  asio::co_spawn(ctx->executor(), server->acceptLoop(), asio::detached);
  // The keep-alive's answers tell when the NAT maps us to another public
  // address; its ticks are when the interfaces are read again.
  server->ctx_->spawn(keepNATMappingAlive(server->ctx_, server->packets_, server->stun_, server->options_.natKeepAlive,
                                          [weak](std::optional<MappedAddress> mapped) {
                                            if (auto s = weak.lock()) s->noteMapping(std::move(mapped));
                                          }));
  co_return server;
}

void DirectServer::noteMapping(std::optional<MappedAddress> mapped) {
  if (closed_) return;
  auto refreshed = withPortMapping(
      refreshedCandidates(candidates_, socket_->localEndpoint().port(), hostInterfaceIPv4Addresses(), mapped),
      portMapper_ ? portMapper_->mapping() : std::nullopt);
  if (refreshed == candidates_) return;
  logStderr(
      meter_.get(), colors().warn,
      "direct candidates changed: " + candidatesText(refreshed) + " (were " + candidatesText(candidates_) + ")\n");
  candidates_ = std::move(refreshed);
  // A peer can move a QUIC connection to a new address; we cannot, so the
  // connections that used an address we lost go quiet. Those still heard
  // from after a round of keep-alives are kept.
  std::map<std::shared_ptr<QuicConnection>, std::uint64_t> heard;
  for (const auto& connection : connections_) heard[connection] = connection->stats().packetsReceived;
  if (!heard.empty()) ctx_->spawn(endStrandedConnections(std::move(heard)));
  if (candidatesChanged_) candidatesChanged_();
}

void DirectServer::notePortMapping(const std::optional<PortMapping>& mapping) {
  if (closed_) return;
  if (mapping) {
    logStderr(meter_.get(), colors().green,
              "port mapping: " + mapping->address() + " via " + mapping->protocol + " (lease " +
                  std::to_string(mapping->lifetime) + " s)\n");
  } else {
    logStderr(meter_.get(), colors().warn, "port mapping lost\n");
  }
  // Until gathering is over the mapping joins the candidates it makes.
  if (!gathered_) return;
  auto updated = withPortMapping(candidates_, mapping);
  if (updated == candidates_) return;
  candidates_ = std::move(updated);
  if (candidatesChanged_) candidatesChanged_();
}

asio::awaitable<void> DirectServer::endStrandedConnections(
    std::map<std::shared_ptr<QuicConnection>, std::uint64_t> heard) {
  auto self = shared_from_this();
  if (!co_await sleepFor(ctx_, options_.movedConnectionGrace)) co_return;
  for (const auto& [connection, received] : heard) {
    bool joined =
        connections_.count(connection) && std::find(preAuth_.begin(), preAuth_.end(), connection) == preAuth_.end();
    if (!joined || connection->isClosed() || connection->stats().packetsReceived != received) continue;
    const auto& peer = connection->remoteEndpoint();
    logStderr(meter_.get(), colors().warn,
              "direct connection from " + joinHostPort(peer.address().to_string(), peer.port()) +
                  " ended: this machine's address changed\n");
    connection->close(0, "");
  }
}

DirectServer::~DirectServer() = default;

// Unix seconds, the unit in which expiry times are compared; the option replaces the system clock
// when set.
std::int64_t DirectServer::now() const {
  return options_.unixNow ? options_.unixNow() : static_cast<std::int64_t>(std::time(nullptr));
}

void DirectServer::authorize(DirectAuthorization authorization) {
  if (closed_) return;
  auth_[authorization.AttemptID] =
      Auth{authorization.ServiceID, authorization.Secret, expiryOf(authorization.ExpiresAt)};
  std::int64_t t = now();
  std::erase_if(auth_, [t](const auto& entry) { return entry.second.expiresAt <= t; });
  authorized_->notify();
  // Open our NAT toward the connecting side while it dials; the probes end
  // with the server, so that they never hold up the end of the process. The
  // authenticated ones tell the connecting side where our packets come from,
  // which a NAT that maps per destination does not publish.
  // One side mapping per destination, the other per socket: guess. The hard
  // side's probes never reach the easy side's NAT (see birthday.hpp).
  // A connecting side whose NAT our probes cannot spoil hears them at once
  // (see punch_opening.hpp).
  auto plan = planBirthday(candidates_, authorization.SourceCandidates);
  std::string probe = authenticatedPunchProbe(authorization.AttemptID, authorization.Secret, PunchSender::Hosting);
  ctx_->spawn(
      sendPunchProbes(ctx_, packets_, orderDirectCandidates(authorization.SourceCandidates), kPunchDuration, probe,
                      punchOpeningFor(PunchSender::Hosting, plan.role, authorization.SourceCandidates, candidates_)));
  if (plan.role == BirthdayRole::easy) {
    std::weak_ptr<DirectServer> weak = shared_from_this();
    std::function<bool()> landed = [weak, id = authorization.AttemptID] {
      auto s = weak.lock();
      return !s || s->auth_.count(id) == 0;
    };
    ctx_->spawn(sendBirthdayProbes(ctx_, packets_, plan.target.address(), std::move(probe), kBirthdayWindow,
                                   std::move(landed)));
  } else if (plan.role == BirthdayRole::hard && birthdayAttempts_ < kMaxBirthdayAttempts) {
    asio::co_spawn(socket_->executor(), openBirthdayPath(authorization.AttemptID, authorization.Secret, plan.target),
                   asio::detached);
  }
}

namespace {

// Our probe from the socket that heard the connecting side's: its NAT lets
// it through now, and it teaches the connecting side where to dial.
asio::awaitable<void> answerBirthdayProbe(ContextPtr ctx, std::shared_ptr<DatagramSocket> socket, UdpEndpoint to,
                                          std::string probe) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
  for (int i = 0; i < 5 && socket->isOpen(); ++i) {
    socket->sendTo(to, bytes);
    if (!co_await sleepFor(ctx, kPunchInterval)) co_return;
  }
}

}  // namespace

asio::awaitable<void> DirectServer::openBirthdayPath(std::string attemptID, std::string secret, UdpEndpoint target) {
  auto self = shared_from_this();
  ++birthdayAttempts_;
  struct Done {
    int& count;
    ~Done() { --count; }
  } done{birthdayAttempts_};
  std::string ours = authenticatedPunchProbe(attemptID, secret, PunchSender::Hosting);
  std::string theirs = authenticatedPunchProbe(attemptID, secret, PunchSender::Connecting);
  auto started = std::chrono::steady_clock::now();
  // Named, not braced temporaries: g++ 12 mishandles those as a coroutine's
  // by-value parameters.
  BirthdaySocketsOptions options;
  std::function<bool()> stop = [this, attemptID] { return closed_ || auth_.count(attemptID) == 0; };
  auto hit = co_await openBirthdaySockets(ctx_, target, ours, std::move(theirs), options, std::move(stop));
  if (!hit || closed_) co_return;
  auto socket = DatagramSocket::adopt(std::move(hit->socket));
  auto endpoint = QuicEndpoint::create(socket);
  endpoint->listen(tls_, directQuicSettings());
  ctx_->spawn(answerBirthdayProbe(ctx_, socket, hit->from, std::move(ours)));
  // The connecting side dials within the window and its dial's limit; the
  // server's stop ends the wait too.
  using namespace asio::experimental::awaitable_operators;
  auto accepting = endpoint->accept();
  auto limit = sleepFor(ctx_, started + kBirthdayWindow + kDirectDialTimeout - std::chrono::steady_clock::now());
  auto raced = co_await (std::move(accepting) || std::move(limit));
  if (raced.index() == 0 && std::get<0>(raced) && !closed_) {
    auto connection = *std::get<0>(raced);
    admit(connection);
    (void)co_await (connection->waitClosed() || ctx_->wait());
  }
  co_await retireEndpoint(endpoint, ctx_, kDirectStopCloseLimit);
}

void DirectServer::close() {
  if (closed_) return;
  closed_ = true;
  auth_.clear();
  preAuth_.clear();
  if (authorized_) authorized_->notify();
  // The lookup may hold its runtime, which holds this server.
  services_ = nullptr;
  auto connections = connections_;
  for (const auto& connection : connections) connection->close(kDirectEndedCode, kDirectEndedReason);
  if (portMapper_) portMapper_->close();
  if (ctx_) ctx_->cancel();
  if (endpoint_) {
    asio::co_spawn(socket_->executor(), retireEndpoint(endpoint_, ctx_, kDirectStopCloseLimit), asio::detached);
  }
}

asio::awaitable<void> DirectServer::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto accepted = co_await endpoint_->accept();
    if (!accepted) co_return;
    // A connection can still arrive between close and the end of the endpoint's shutdown.
    if (closed_) {
      (*accepted)->close(kDirectEndedCode, kDirectEndedReason);
      continue;
    }
    admit(*accepted);
  }
}

void DirectServer::admit(std::shared_ptr<QuicConnection> connection) {
  if (preAuth_.size() >= kDirectPreAuthSlots) {
    auto oldest = std::move(preAuth_.front());
    preAuth_.pop_front();
    oldest->close(kDirectCapacityCode, kDirectCapacityReason);
    noteRefusal();
  }
  preAuth_.push_back(connection);
  connections_.insert(connection);
  asio::co_spawn(socket_->executor(), handleConn(std::move(connection)), asio::detached);
}

void DirectServer::noteRefusal() {
  ++refusedUnreported_;
  if (refusalReportPending_) return;
  auto since = std::chrono::steady_clock::now() - lastRefusalReport_;
  if (since >= kRefusalReportInterval) {
    reportRefusals();
    return;
  }
  refusalReportPending_ = true;
  ctx_->spawn(reportRefusalsLater(kRefusalReportInterval - since));
}

asio::awaitable<void> DirectServer::reportRefusalsLater(std::chrono::steady_clock::duration wait) {
  auto self = shared_from_this();
  bool waited = co_await sleepFor(ctx_, wait);
  refusalReportPending_ = false;
  if (waited) reportRefusals();
}

void DirectServer::reportRefusals() {
  if (refusedUnreported_ == 0) return;
  lastRefusalReport_ = std::chrono::steady_clock::now();
  logStderr(meter_.get(), colors().warn,
            "turned away " + std::to_string(refusedUnreported_) + " direct connection(s): " +
                std::to_string(kDirectPreAuthSlots) + " were being set up (" + kDirectCapacityReason + ")\n");
  refusedUnreported_ = 0;
}

// Does nothing if the slot is already free, which matters because an authorized connection is
// released here and again on exit.
void DirectServer::releaseSlot(const std::shared_ptr<QuicConnection>& connection) { std::erase(preAuth_, connection); }

asio::awaitable<void> DirectServer::handleConn(std::shared_ptr<QuicConnection> connection) {
  auto self = shared_from_this();
  struct OnExit {
    DirectServer* server;
    std::shared_ptr<QuicConnection> connection;
    ~OnExit() {
      server->connections_.erase(connection);
      server->releaseSlot(connection);
      connection->close(0, "");
    }
  } onExit{this, connection};

  // A refusal closes the connection without ending the stream, so the peer
  // can tell it from a service that closed at once.
  auto limit = std::make_unique<DeadlineClose>(ctx_, options_.handshakeTimeout, connection);
  auto accepted = co_await connection->acceptStream();
  if (!accepted) co_return;
  std::shared_ptr<QuicStream> stream = *accepted;
  limit = std::make_unique<DeadlineClose>(ctx_, options_.handshakeTimeout, connection);
  auto read = co_await readDirectHandshake(*stream);
  limit.reset();
  if (!read) co_return;
  const DirectHandshake& h = read->handshake;
  auto ekm = directExporter(*connection, h.AttemptID, h.ServiceID);
  if (!ekm) co_return;
  if (h.Version != kDirectHandshakeVersion) co_return;
  // The connecting side may be quicker than the message that authorizes it,
  // which travels the control channel behind whatever else that carries.
  auto waitUntil = std::chrono::steady_clock::now() + options_.authorizationWait;
  while (!closed_ && auth_.count(h.AttemptID) == 0 && std::chrono::steady_clock::now() < waitUntil) {
    co_await authorized_->waitUntil(waitUntil);
  }
  if (!consumeAuth(h.AttemptID, h.ServiceID, h.Proof, *ekm)) co_return;
  releaseSlot(connection);
  std::string serviceID = h.ServiceID;
  std::string fromPeer = std::move(read->rest);
  co_await serveAuthorized(connection, std::move(serviceID), std::move(stream), std::move(fromPeer));
}

asio::awaitable<void> DirectServer::serveAuthorized(std::shared_ptr<QuicConnection> connection, std::string serviceID,
                                                    std::shared_ptr<QuicStream> stream, std::string fromPeer) {
  if (closed_ || !services_) co_return;
  const ServiceTable& table = services_();
  auto it = table.find(serviceID);
  if (it == table.end() || it->second.LocalPort == 0) co_return;
  std::string host = firstNonEmpty(it->second.LocalHost, "127.0.0.1");
  int port = it->second.LocalPort;
  auto dialing = dialLocalTCP(socket_->executor(), host, port);
  auto inTime = co_await withDeadline(std::move(dialing), kDirectLocalDialTimeout);
  if (!inTime || ctx_->done()) co_return;
  auto& dialed = *inTime;
  if (!dialed) {
    pathCounters().connectionFailed(TrafficPath::direct);
    co_return;
  }
  tcp::socket local = std::move(*dialed);
  ++active_;
  std::optional<CountedConnection> counted(std::in_place, TrafficPath::direct);
  auto copied = co_await copyBidi(ctx_, local, stream, std::move(fromPeer), meter_);
  boost::system::error_code ignored;
  local.close(ignored);
  active_ = std::max(0, active_ - 1);
  counted.reset();
  if (!copied.error) {
    auto peerClosed = connection->waitClosed();
    (void)co_await withDeadline(std::move(peerClosed), kPeerCloseGrace);
  }
}

bool DirectServer::consumeAuth(const std::string& attemptID, const std::string& serviceID, const std::string& proof,
                               const std::string& ekm) {
  if (closed_) return false;
  auto it = auth_.find(attemptID);
  // A refusal here or below leaves the entry stored, so a mistaken attempt does not use it up. The
  // expiry second itself already counts as expired.
  if (it == auth_.end() || it->second.serviceID != serviceID || now() >= it->second.expiresAt) return false;
  std::string expected = directProof(it->second.secret, ekm, attemptID, serviceID);
  auto given = base64URLDecode(proof);
  // The comparison time does not show how many leading bytes matched. A proof that is not valid
  // base64url is refused as well.
  if (!given || !constantTimeEquals(expected, *given)) return false;
  // Each authorization admits exactly one connection.
  auth_.erase(it);
  return true;
}

std::optional<PortMapper::Options> gatewayPortMapping(WorkerPool& workers) {
  // Tests on a machine whose gateway is not theirs leave it alone.
  const char* off = std::getenv(kNoPortMappingEnv);
  if (off && *off) return std::nullopt;
  auto gateway = defaultGatewayIPv4();
  if (!gateway) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(*gateway, ec);
  if (ec) return std::nullopt;
  PortMapper::Options options;
  options.gateway = {address, kPortMappingServerPort};
  options.igd = miniupnpcIgdClient();
  options.workers = &workers;
  return options;
}

asio::awaitable<Result<std::shared_ptr<PrivateDirectServer>>> startPrivateDirectServer(
    WorkerPool& workers, ContextPtr ctx, ServiceLookup services, std::shared_ptr<TrafficMeter> meter,
    std::vector<std::string> stun) {
  DirectServer::Options options;
  if (auto mapping = gatewayPortMapping(workers)) {
    options.mapPort = true;
    options.portMapping = std::move(*mapping);
  }
  auto started = co_await DirectServer::start(std::move(ctx), std::move(services), std::move(meter), std::move(stun),
                                              std::move(options));
  if (!started) co_return started.error();
  co_return std::shared_ptr<PrivateDirectServer>(*started);
}

}  // namespace halvern
