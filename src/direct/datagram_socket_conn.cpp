/*
 * Joins a DatagramSocket to a HandedPacketConn through two send callbacks and one receive handler,
 * each holding only a weak pointer, so neither object keeps the other alive.
 */
#include "direct/datagram_socket_conn.hpp"

namespace halvern {

std::shared_ptr<HandedPacketConn> stunConnForDatagramSocket(const std::shared_ptr<DatagramSocket>& socket) {
  std::weak_ptr<DatagramSocket> weakSocket = socket;
  auto conn = std::make_shared<HandedPacketConn>(
      socket->executor(), socket->localEndpoint(),
      [weakSocket](const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) {
        // Once the socket is gone or closed, a send reports bad_descriptor instead of touching it.
        auto s = weakSocket.lock();
        if (!s || !s->isOpen()) return boost::system::error_code(asio::error::bad_descriptor);
        return s->sendTo(to, datagram);
      },
      [weakSocket](const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram, int hops) {
        auto s = weakSocket.lock();
        if (!s || !s->isOpen()) return boost::system::error_code(asio::error::bad_descriptor);
        return s->sendToWithin(to, datagram, hops);
      });
  std::weak_ptr<HandedPacketConn> weakConn = conn;
  // Replaces the foreign handler set before, so a socket feeds one such connection at a time.
  socket->setForeignHandler([weakConn](const UdpEndpoint& from, std::span<const uint8_t> datagram) {
    if (classifyDatagram(datagram) != DatagramKind::Stun) return;
    if (auto c = weakConn.lock()) c->deliver(from, datagram);
  });
  return conn;
}

}  // namespace halvern
