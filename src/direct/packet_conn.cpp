/*
 * Provides two ways of reading datagrams behind one interface: one awaits a socket directly, the
 * other a bounded channel that deliver() fills. In both, receive() returns its own copy of the
 * bytes with the sender's endpoint, or an error carrying the system's message. A hop limit is set
 * around a single send and then undone, since the TTL is an option of the whole socket.
 */
#include "direct/packet_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvern {

namespace {
// Large enough for any UDP datagram; callers cut what they read themselves.
constexpr size_t kMaxDatagram = 65536;

Error receiveError(const boost::system::error_code& ec) { return makeError("read udp: " + ec.message()); }
}  // namespace

// A failed query, as on a closed socket, becomes an empty optional instead of an exception.
std::optional<asio::ip::udp::endpoint> SocketPacketConn::localEndpoint() const {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local;
}

boost::system::error_code SocketPacketConn::sendTo(const asio::ip::udp::endpoint& to,
                                                   std::span<const std::uint8_t> datagram) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return ec;
}

boost::system::error_code SocketPacketConn::sendToWithin(const asio::ip::udp::endpoint& to,
                                                         std::span<const std::uint8_t> datagram, int hops) {
  return sendToWithTTL(socket_, to, datagram, hops);
}

boost::system::error_code sendToWithTTL(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                                        std::span<const std::uint8_t> datagram, int ttl) {
  boost::system::error_code ec;
  asio::ip::unicast::hops saved;
  // If reading the old TTL or setting the new one fails, the function returns before sending, so
  // no datagram leaves with the wrong limit.
  socket.get_option(saved, ec);
  if (ec) return ec;
  socket.set_option(asio::ip::unicast::hops(ttl), ec);
  if (ec) return ec;
  socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  // The restore runs even after a failed send, or later datagrams would keep the small TTL. Its
  // separate error code keeps it from overwriting the result of the send.
  boost::system::error_code ignored;
  socket.set_option(saved, ignored);
  return ec;
}

asio::awaitable<Result<ReceivedDatagram>> SocketPacketConn::receive() {
  ReceivedDatagram d;
  d.data.resize(kMaxDatagram);
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(d.data), d.from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return receiveError(ec);
  // Cuts the buffer to what arrived; an empty datagram gives empty data, not an error.
  d.data.resize(n);
  co_return d;
}

// Defining the queue here keeps the experimental channel header out of packet_conn.hpp.
struct HandedPacketConn::Queue {
  explicit Queue(asio::any_io_executor executor) : channel(executor, kQueueDepth) {}
  asio::experimental::channel<void(boost::system::error_code, ReceivedDatagram)> channel;
};

HandedPacketConn::HandedPacketConn(asio::any_io_executor executor, std::optional<asio::ip::udp::endpoint> local,
                                   SendFn send, SendWithinFn sendWithin)
    : executor_(executor),
      local_(local),
      send_(std::move(send)),
      sendWithin_(std::move(sendWithin)),
      queue_(std::make_unique<Queue>(executor)) {}

// Closing the channel ends a wait still pending on it with an error.
HandedPacketConn::~HandedPacketConn() { queue_->channel.close(); }

void HandedPacketConn::deliver(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram) {
  // The bytes are copied because the span is only borrowed for this call. try_send does not wait,
  // so a full queue cannot hold up the caller's receive loop.
  queue_->channel.try_send(boost::system::error_code{},
                           ReceivedDatagram{from, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
}

asio::awaitable<Result<ReceivedDatagram>> HandedPacketConn::receive() {
  auto [ec, d] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return receiveError(ec);
  co_return std::move(d);
}

}  // namespace halvern
