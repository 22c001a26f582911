#pragma once
// A scriptable STUN responder on a loopback socket of a test's event loop,
// and the loop runner the direct tests share with the rest.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "direct/stun.hpp"
#include "support/event_loop.hpp"

namespace halvern::testing {

namespace asio = boost::asio;
using asio::ip::udp;

inline udp::endpoint loopback(unsigned short port = 0) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Answers every Binding request with the sender's address, or with a fixed
// mapped address; records every datagram it receives.
class FakeSTUNServer {
 public:
  explicit FakeSTUNServer(asio::io_context& io) : socket_(io, loopback()) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeSTUNServer() { socket_.close(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  unsigned short port() const { return socket_.local_endpoint().port(); }

  std::optional<udp::endpoint> mapped;  // what to answer; the sender when empty
  bool silent = false;                  // record but do not answer
  std::vector<std::vector<std::uint8_t>> received;

  // Sends a datagram of the caller's from the server's address.
  void sendRaw(std::span<const std::uint8_t> datagram, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  }

 private:
  asio::awaitable<void> serve() {
    std::vector<std::uint8_t> buf(2048);
    while (socket_.is_open()) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::vector<std::uint8_t> datagram(buf.begin(), buf.begin() + static_cast<long>(n));
      received.push_back(datagram);
      if (silent || !isSTUNBindingRequest(datagram)) continue;
      auto answerFor = mapped.value_or(from);
      auto answer =
          makeSTUNBindingSuccess(std::span(datagram).subspan(8, 12), answerFor.address().to_string(), answerFor.port());
      boost::system::error_code sendEc;
      socket_.send_to(asio::buffer(answer), from, 0, sendEc);
    }
  }
  udp::socket socket_;
};

}  // namespace halvern::testing
