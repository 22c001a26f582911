/*
 * Runs one coroutine that reads datagrams from a UDP socket and answers binding requests until the
 * context's end closes the socket.
 */
#include "stun_responder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "direct/stun.hpp"

namespace devserver {

namespace {

using boost::asio::ip::udp;

// Taking the shared_ptr by value keeps the socket alive for as long as the coroutine runs.
boost::asio::awaitable<void> answer(std::shared_ptr<udp::socket> socket) {
  std::vector<std::uint8_t> buf(2048);
  while (socket->is_open()) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(boost::asio::buffer(buf), from,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    // Closing the socket is the stop signal: it ends a pending receive with one of these two
    // errors.
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) co_return;
    if (ec) continue;  // e.g. an ICMP error from an earlier answer
    std::span<const std::uint8_t> datagram(buf.data(), n);
    if (!halvern::isSTUNBindingRequest(datagram)) continue;
    auto address = from.address();
    // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses. They are unwrapped so
    // that the client is told its plain IPv4 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    // Bytes 8 to 19 of the 20-byte STUN header are the transaction ID, which the answer must
    // repeat. The request check has to come first, as subspan needs those bytes to exist.
    auto reply = halvern::makeSTUNBindingSuccess(datagram.subspan(8, 12), address.to_string(), from.port());
    boost::system::error_code sendEc;
    // A send error is ignored, so one unreachable client doesn't end the loop.
    socket->send_to(boost::asio::buffer(reply), from, 0, sendEc);
  }
}

}  // namespace

std::shared_ptr<udp::socket> startSTUNResponder(boost::asio::io_context& io, const udp::endpoint& local,
                                                halvern::ContextPtr ctx) {
  auto socket = std::make_shared<udp::socket>(io, local);
  ctx->onDone([socket] {
    boost::system::error_code ec;
    socket->close(ec);
  });
  ctx->spawn(answer(socket));
  return socket;
}

}  // namespace devserver
