#pragma once
// The datagram socket as STUN, candidate gathering and punch probes see it:
// they send datagrams, and read the datagrams handed to them. Whoever owns the
// socket's receive path (the QUIC endpoint, once it runs) delivers STUN
// answers to a HandedPacketConn; before that, or for a socket of its own, a
// SocketPacketConn reads the socket directly.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace halvern {

namespace asio = boost::asio;

struct ReceivedDatagram {
  asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> data;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // The bound local UDP address; nothing when there is none.
  virtual std::optional<asio::ip::udp::endpoint> localEndpoint() const = 0;
  // Sends one datagram now; best effort like any UDP send.
  virtual boost::system::error_code sendTo(const asio::ip::udp::endpoint& to,
                                           std::span<const std::uint8_t> datagram) = 0;
  // Sends one datagram that crosses at most `hops` routers (its IPv4 TTL);
  // a connection that cannot limit it sends it as usual.
  virtual boost::system::error_code sendToWithin(const asio::ip::udp::endpoint& to,
                                                 std::span<const std::uint8_t> datagram, int hops) {
    (void)hops;
    return sendTo(to, datagram);
  }
  // The next datagram for this reader. Cancellable (the awaitable operators
  // race it against a timer).
  virtual asio::awaitable<Result<ReceivedDatagram>> receive() = 0;
  virtual asio::any_io_executor executor() = 0;
};

// Reads and writes a plain Asio socket that the caller owns and keeps open.
class SocketPacketConn : public PacketConn {
 public:
  explicit SocketPacketConn(asio::ip::udp::socket& socket) : socket_(socket) {}
  std::optional<asio::ip::udp::endpoint> localEndpoint() const override;
  boost::system::error_code sendTo(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) override;
  boost::system::error_code sendToWithin(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram,
                                         int hops) override;
  asio::awaitable<Result<ReceivedDatagram>> receive() override;
  asio::any_io_executor executor() override { return socket_.get_executor(); }

 private:
  asio::ip::udp::socket& socket_;
};

// Sends through a function of the socket's owner and reads what the owner
// hands over with deliver() (a small queue; datagrams beyond it are dropped,
// as a full socket buffer would).
class HandedPacketConn : public PacketConn {
 public:
  using SendFn =
      std::function<boost::system::error_code(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>)>;
  using SendWithinFn =
      std::function<boost::system::error_code(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>, int)>;
  HandedPacketConn(asio::any_io_executor executor, std::optional<asio::ip::udp::endpoint> local, SendFn send,
                   SendWithinFn sendWithin = {});
  ~HandedPacketConn() override;

  // Called by the owner of the receive path, on the event loop.
  void deliver(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram);

  std::optional<asio::ip::udp::endpoint> localEndpoint() const override { return local_; }
  boost::system::error_code sendTo(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) override {
    return send_(to, datagram);
  }
  boost::system::error_code sendToWithin(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram,
                                         int hops) override {
    return sendWithin_ ? sendWithin_(to, datagram, hops) : send_(to, datagram);
  }
  asio::awaitable<Result<ReceivedDatagram>> receive() override;
  asio::any_io_executor executor() override { return executor_; }

  static constexpr size_t kQueueDepth = 16;

 private:
  struct Queue;
  asio::any_io_executor executor_;
  std::optional<asio::ip::udp::endpoint> local_;
  SendFn send_;
  SendWithinFn sendWithin_;
  std::unique_ptr<Queue> queue_;
};

// Sends one datagram from the socket with the given IPv4 TTL, then puts the
// socket's TTL back (everything runs on the event loop thread, so no other
// send sees the small one).
boost::system::error_code sendToWithTTL(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                                        std::span<const std::uint8_t> datagram, int ttl);

}  // namespace halvern
