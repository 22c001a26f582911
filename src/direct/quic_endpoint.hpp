#pragma once
// A QUIC endpoint over a DatagramSocket: a listener (server role) and/or a
// client that dials, several times in a row if need be, from the same socket.
// Incoming packets are routed to connections by destination connection ID;
// an Initial for an unknown ID starts a server connection when listening.
#include <boost/asio/awaitable.hpp>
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

namespace halvern {

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // Takes the socket's QUIC datagrams and starts its receive loop.
  static std::shared_ptr<QuicEndpoint> create(std::shared_ptr<DatagramSocket> socket);
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Accepts connections from now on.
  void listen(QuicServerTLS tls, QuicSettings settings = {});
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
  void afterBatch();
  void registerConnectionId(const std::string& id, QuicConnection* connection);
  void unregisterConnectionId(const std::string& id);
  void onHandshakeCompleted(const std::shared_ptr<QuicConnection>& connection);
  void onGone(QuicConnection* connection);
  const std::string& resetSecret() const { return resetSecret_; }

  std::shared_ptr<DatagramSocket> socket_;
  std::string resetSecret_;
  std::unordered_map<std::string, QuicConnection*> byConnectionId_;
  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> connections_;
  std::optional<QuicServerTLS> serverTLS_;
  QuicSettings serverSettings_;
  bool shutDown_ = false;
  size_t handshaking_ = 0;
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
