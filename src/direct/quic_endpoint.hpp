#pragma once
// A QUIC endpoint over a DatagramSocket: a listener (server role) and/or a
// client that dials, several times in a row if need be, from the same socket.
// Incoming packets are routed to connections by destination connection ID;
// an Initial for an unknown ID starts a server connection when listening.
//
// Half-open handshakes cost the listener state, and their Initials are cheap
// to send from addresses that never answer. So a listener keeps few of them
// from unproven addresses: past a threshold it answers with a stateless Retry
// (the client proves its address by echoing the token), gives unproven peers
// a short handshake limit, and caps the handshakes of one source address.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.hpp"
#include "core/result.hpp"
#include "core/wakeup.hpp"
#include "direct/datagram_socket.hpp"
#include "direct/quic_connection.hpp"
#include "direct/quic_settings.hpp"
#include "direct/quic_tls.hpp"

struct ngtcp2_pkt_hd;

namespace halvern {

// How a listening endpoint admits new handshakes.
struct QuicAdmission {
  // Handshakes of peers whose address is unproven: beyond this many, new
  // Initials without a token are answered with a Retry instead.
  size_t retryThreshold = 16;
  // Handshakes in progress from one source address: beyond this many, an
  // unproven one is asked to Retry and a proven one is dropped.
  size_t perSourceHandshakes = 8;
  // A peer that has not proven its address must finish the handshake within
  // this (or the settings' limit, when shorter).
  std::chrono::nanoseconds unvalidatedHandshakeTimeout = std::chrono::seconds(3);
  // How long a Retry token stays good: a round trip is all it needs.
  std::chrono::nanoseconds retryTokenLifetime = std::chrono::seconds(10);
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // Takes the socket's QUIC datagrams and starts its receive loop.
  static std::shared_ptr<QuicEndpoint> create(std::shared_ptr<DatagramSocket> socket);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Accepts connections from now on.
  void listen(QuicServerTLS tls, QuicSettings settings = {}, QuicAdmission admission = {});
  // The next connection whose handshake completed; an error once shut down.
  boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();
  // Connects and completes the handshake (bounded by the settings'
  // handshake time-out). Cancelling the awaiting coroutine abandons the dial.
  boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> dial(const UdpEndpoint& remote, QuicClientTLS tls,
                                                                       QuicSettings settings = {});
  // Stops accepting, closes every connection with code 0 (after draining,
  // as QuicConnection::close does) and waits until all are gone. The socket
  // stays open for its other users.
  boost::asio::awaitable<void> shutdown();
  // Stops accepting and ends every connection where it stands, without
  // telling the peers.
  void abort();

  size_t connectionCount() const { return connections_.size(); }
  // Server handshakes in progress, and Retry packets sent (for tests).
  size_t handshakeCount() const { return handshakes_.size(); }
  uint64_t retriesSent() const { return retriesSent_; }
  const std::shared_ptr<DatagramSocket>& socket() const { return socket_; }

  // Our connection IDs all have this length, which short headers rely on.
  static constexpr size_t kConnectionIdLength = 16;
  // Unaccepted or half-open server connections beyond these are refused, so
  // a flood of Initials cannot grow memory without bound.
  static constexpr size_t kMaxHandshakes = 256;
  static constexpr size_t kMaxAcceptQueue = 64;

 private:
  friend class QuicConnection;

  explicit QuicEndpoint(std::shared_ptr<DatagramSocket> socket);
  void onDatagram(const UdpEndpoint& from, std::span<const uint8_t> datagram);
  void acceptInitial(const UdpEndpoint& from, std::span<const uint8_t> datagram);
  void sendRetry(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd);
  void afterBatch();
  void registerConnectionId(const std::string& id, QuicConnection* connection);
  void unregisterConnectionId(const std::string& id);
  void onHandshakeCompleted(const std::shared_ptr<QuicConnection>& connection);
  void onGone(QuicConnection* connection);
  const std::string& resetSecret() const { return resetSecret_; }

  // A server connection whose handshake is in progress.
  struct Handshake {
    asio::ip::address source;
    bool validated = false;  // came back with our Retry token
  };

  std::shared_ptr<DatagramSocket> socket_;
  std::string resetSecret_;
  std::string retrySecret_;
  std::unordered_map<std::string, QuicConnection*> byConnectionId_;
  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> connections_;
  std::optional<QuicServerTLS> serverTLS_;
  QuicSettings serverSettings_;
  QuicAdmission admission_;
  bool shutDown_ = false;
  std::unordered_map<QuicConnection*, Handshake> handshakes_;
  uint64_t retriesSent_ = 0;
  std::deque<std::shared_ptr<QuicConnection>> acceptQueue_;
  Wakeup acceptable_;
  Wakeup changed_;
};

// The end of an endpoint together with its socket, for whoever is done with
// both: shutdown, then the socket closes. Once `stop` has ended, connections
// still closing get `limit`, then end where they stand, so a stopping process
// never waits on a peer that does not answer. Run it detached: the awaiting
// coroutine may itself be cancelled.
boost::asio::awaitable<void> retireEndpoint(std::shared_ptr<QuicEndpoint> endpoint, ContextPtr stop,
                                            std::chrono::steady_clock::duration limit);

}  // namespace halvern
