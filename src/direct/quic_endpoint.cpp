/*
 * Routes a socket's QUIC datagrams to connections by destination connection ID, and admits server
 * connections from Initials with an unknown ID. An admitted connection enters connections_, which
 * owns it, and handshakes_, which the admission limits count; completing the handshake moves it
 * from handshakes_ to the queue that accept drains, and onGone removes it from all three. dial
 * waits on the connection's own state instead of the queue. shutDown_ is never cleared once set.
 */
#include "direct/quic_endpoint.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/crypto.hpp"
#include "core/tasks.hpp"
#include "direct/quic_errors.hpp"
#include "direct/quic_library.hpp"

namespace halvern {

namespace asio = boost::asio;

namespace {

// The clock of the Retry tokens (the connections' clock, too).
ngtcp2_tstamp tokenTime() {
  // Tokens are stamped and checked with this same reading; a steady clock keeps their age right
  // when the system time is changed.
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

const ngtcp2_sockaddr* sockaddrOf(const UdpEndpoint& endpoint) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data());
}

}  // namespace

std::shared_ptr<QuicEndpoint> QuicEndpoint::create(std::shared_ptr<DatagramSocket> socket) {
  std::shared_ptr<QuicEndpoint> endpoint(new QuicEndpoint(socket));
  std::weak_ptr<QuicEndpoint> weak = endpoint;
  // The endpoint owns the socket, so handlers that held it strongly would form a cycle and its
  // destructor would never run.
  socket->setQuicHandler(
      [weak](const UdpEndpoint& from, std::span<const uint8_t> datagram) {
        if (auto self = weak.lock()) self->onDatagram(from, datagram);
      },
      [weak] {
        if (auto self = weak.lock()) self->afterBatch();
      });
  socket->start();
  return endpoint;
}

// socket_ is declared first and so initialised first; the wakeups take the executor from it
// because the parameter has been moved from by then.
QuicEndpoint::QuicEndpoint(std::shared_ptr<DatagramSocket> socket)
    : socket_(std::move(socket)),
      resetSecret_(randomBytes(32)),
      retrySecret_(randomBytes(32)),
      acceptable_(socket_->executor()),
      changed_(socket_->executor()) {}

// Nothing can reach the connections any more: end them where they stand.
QuicEndpoint::~QuicEndpoint() { abort(); }

void QuicEndpoint::abort() {
  shutDown_ = true;
  acceptQueue_.clear();
  // onGone erases from connections_, so the loop walks a map of its own, which also keeps each
  // connection alive through its abort call.
  auto connections = std::move(connections_);
  connections_.clear();
  for (auto& [raw, connection] : connections) connection->abort(makeError("quic endpoint closed"));
  acceptable_.notify();
  changed_.notify();
}

void QuicEndpoint::listen(QuicServerTLS tls, QuicSettings settings, QuicAdmission admission) {
  serverTLS_ = std::move(tls);
  serverSettings_ = settings;
  admission_ = admission;
}

void QuicEndpoint::onDatagram(const UdpEndpoint& from, std::span<const uint8_t> datagram) {
  ngtcp2_version_cid vc;
  int rv = quic::ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kConnectionIdLength);
  if (rv != 0) return;  // garbage, or a version we do not speak
  std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = byConnectionId_.find(dcid);
  if (it != byConnectionId_.end()) {
    it->second->onDatagram(from, datagram);
    return;
  }
  acceptInitial(from, datagram);
}

void QuicEndpoint::acceptInitial(const UdpEndpoint& from, std::span<const uint8_t> datagram) {
  if (!serverTLS_ || shutDown_) return;
  ngtcp2_pkt_hd hd;
  if (quic::ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  // Queued connections count towards the handshake limit too: 200 handshakes and 56 queued make
  // 256, and the next Initial is dropped without an answer.
  if (handshakes_.size() + acceptQueue_.size() >= kMaxHandshakes || acceptQueue_.size() >= kMaxAcceptQueue) return;

  // Our own Retry token proves the peer can receive at its address.
  bool validated = false;
  ngtcp2_cid originalDcid;
  // The length check guards the read of the first byte. A token without the Retry mark is not an
  // error: the peer just counts as unproven.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (quic::ngtcp2_crypto_verify_retry_token(
            &originalDcid, hd.token.base, hd.token.len, reinterpret_cast<const uint8_t*>(retrySecret_.data()),
            retrySecret_.size(), hd.version, sockaddrOf(from), ngtcp2_socklen(from.size()), &hd.dcid,
            ngtcp2_duration(admission_.retryTokenLifetime.count()), tokenTime()) != 0) {
      return;  // forged, expired or from another address
    }
    validated = true;
  }
  // Only proven handshakes count against a proven peer, so unproven ones that merely claim its
  // address cannot shut it out. With the defaults, 16 unproven handshakes overall, or 8 of either
  // kind from one source, make the next Initial without a Retry token get a Retry.
  size_t unvalidated = 0, fromSource = 0, validatedFromSource = 0;
  for (const auto& [raw, handshake] : handshakes_) {
    if (!handshake.validated) ++unvalidated;
    if (handshake.source == from.address()) {
      ++fromSource;
      if (handshake.validated) ++validatedFromSource;
    }
  }
  if (validated) {
    // A proven address that keeps this many handshakes open is the one
    // flooding: its own connections wait.
    if (validatedFromSource >= admission_.perSourceHandshakes) return;
  } else if (unvalidated >= admission_.retryThreshold || fromSource >= admission_.perSourceHandshakes) {
    sendRetry(from, hd);
    return;
  }

  QuicSettings settings = serverSettings_;
  // With the default admission, a configured limit of 10 s becomes 3 s here, while one of 2 s
  // stays.
  if (!validated)
    settings.handshakeTimeout = std::min(settings.handshakeTimeout, admission_.unvalidatedHandshakeTimeout);
  // After a Retry, hd.dcid is the ID we chose, so the client's first ID is passed separately, as
  // recovered from the token; null means no Retry took place.
  auto connection = QuicConnection::newServer(shared_from_this(), from, *serverTLS_, settings, hd,
                                              validated ? &originalDcid : nullptr);
  if (!connection) return;
  // Both entries go in before the packet is processed, so that onHandshakeCompleted or onGone, if
  // reached from there, finds what it has to erase.
  connections_.emplace(connection->get(), *connection);
  handshakes_.emplace(connection->get(), Handshake{from.address(), validated});
  // The Initial first: a connection with a proven address may send at once,
  // and needs the keys this packet brings.
  (*connection)->onDatagram(from, datagram);
  (*connection)->start();
}

// Stateless: nothing is kept until the client comes back with the token.
void QuicEndpoint::sendRetry(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid retryScid;
  retryScid.datalen = kConnectionIdLength;
  // The client's next Initial uses this ID as its destination. The token is bound to it and to the
  // peer's address, so acceptInitial verifies with hd.dcid and the sender.
  std::string random = randomBytes(kConnectionIdLength);
  std::memcpy(retryScid.data, random.data(), kConnectionIdLength);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenLength = quic::ngtcp2_crypto_generate_retry_token(
      token, reinterpret_cast<const uint8_t*>(retrySecret_.data()), retrySecret_.size(), hd.version, sockaddrOf(from),
      ngtcp2_socklen(from.size()), &retryScid, &hd.dcid, tokenTime());
  if (tokenLength < 0) return;
  uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n = quic::ngtcp2_crypto_write_retry(packet, sizeof packet, hd.version, &hd.scid, &retryScid, &hd.dcid,
                                                   token, size_t(tokenLength));
  if (n < 0) return;
  socket_->sendTo(from, std::span<const uint8_t>(packet, size_t(n)));
  ++retriesSent_;
}

void QuicEndpoint::afterBatch() {}

// The map holds bare pointers that onDatagram follows, so an ID must be unregistered before its
// connection is destroyed; onGone does not do that.
void QuicEndpoint::registerConnectionId(const std::string& id, QuicConnection* connection) {
  byConnectionId_[id] = connection;
}

void QuicEndpoint::unregisterConnectionId(const std::string& id) { byConnectionId_.erase(id); }

void QuicEndpoint::onHandshakeCompleted(const std::shared_ptr<QuicConnection>& connection) {
  handshakes_.erase(connection.get());
  if (shutDown_ || acceptQueue_.size() >= kMaxAcceptQueue) {
    connection->close(0, "");
    return;
  }
  acceptQueue_.push_back(connection);
  acceptable_.notify();
}

void QuicEndpoint::onGone(QuicConnection* connection) {
  // accept must not hand out a connection that is gone. The next erase may drop the last owner, so
  // from there on the pointer serves only as a key.
  std::erase_if(acceptQueue_, [&](const auto& c) { return c.get() == connection; });
  connections_.erase(connection);
  handshakes_.erase(connection);
  changed_.notify();
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
  auto self = shared_from_this();
  // A wakeup only says that something changed, so each pass checks the queue and the end
  // conditions again.
  for (;;) {
    if (!acceptQueue_.empty()) {
      auto connection = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      co_return connection;
    }
    if (shutDown_) co_return makeError("quic endpoint closed");
    if (!serverTLS_) co_return makeError("quic endpoint is not listening");
    co_await acceptable_.waitOrThrow();
  }
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::dial(const UdpEndpoint& remote,
                                                                            QuicClientTLS tls, QuicSettings settings) {
  auto self = shared_from_this();
  if (shutDown_) co_return makeError("quic endpoint closed");
  auto created = QuicConnection::newClient(self, remote, tls, settings);
  if (!created) co_return created.error();
  auto connection = *created;
  connections_.emplace(connection.get(), connection);
  connection->start();
  connection->wake();
  try {
    while (!connection->handshakeCompleted() || connection->state_ == QuicConnection::State::Handshaking) {
      if (connection->isClosed()) break;
      co_await connection->stateChanged_.waitOrThrow();
    }
  } catch (...) {
    // connections_ still owns the connection, so unwinding alone would leave the handshake going.
    connection->abort(makeError("dial abandoned"));
    throw;
  }
  if (connection->isClosed()) co_return connection->closeError();
  co_return connection;
}

asio::awaitable<void> QuicEndpoint::shutdown() {
  auto self = shared_from_this();
  shutDown_ = true;
  acceptable_.notify();
  // Connections already closing have told their peers; going away now only
  // skips the wait for stray packets.
  std::vector<std::shared_ptr<QuicConnection>> closing;
  for (auto& [raw, connection] : connections_) {
    if (connection->isClosed()) {
      // Collected first and aborted after the loop, since onGone would erase from the map being
      // walked.
      closing.push_back(connection);
    } else {
      connection->close(0, "");
    }
  }
  for (auto& connection : closing) connection->abort({});
  acceptQueue_.clear();
  while (!connections_.empty()) co_await changed_.waitOrThrow();
}

namespace {

// With a stop after 5 s and a limit of 2 s this ends at 7 s; without a stop it does not end by
// itself.
asio::awaitable<void> limitAfterStop(ContextPtr stop, std::chrono::steady_clock::duration limit) {
  co_await stop->wait();
  // The time runs from the stop on: a context of its own measures it.
  auto afterStop = Context::background(stop->executor());
  (void)co_await sleepFor(afterStop, limit);
}

}  // namespace

asio::awaitable<void> retireEndpoint(std::shared_ptr<QuicEndpoint> endpoint, ContextPtr stop,
                                     std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto closing = endpoint->shutdown();
  auto limited = limitAfterStop(stop, limit);
  (void)co_await (std::move(closing) || std::move(limited));
  // After a full shutdown no connections are left to end; when the limit won, shutdown has been
  // cancelled and the remaining ones end here, before the socket closes.
  endpoint->abort();
  endpoint->socket()->close();
}

}  // namespace halvern
