#pragma once
// A loopback pair of QUIC endpoints for the transport tests: a listening
// endpoint with a freshly generated direct-server certificate and a client
// endpoint, each on its own shared socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/wakeup.hpp"
#include "direct/datagram_socket.hpp"
#include "direct/direct_tls.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_stream.hpp"
#include "support/event_loop.hpp"

namespace halvern::testing {

namespace asio = boost::asio;

// The i-th byte of a test transfer: position-dependent, so lost, duplicated
// or reordered bytes show up.
inline uint8_t patternByte(uint64_t i) { return uint8_t((i * 131) ^ (i >> 11)); }

inline void fillPattern(std::span<uint8_t> out, uint64_t offset) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = patternByte(offset + i);
}

// Reads a stream to its end and checks every byte against the pattern;
// returns the byte count, or the first error (including a mismatch).
inline asio::awaitable<Result<uint64_t>> readPattern(QuicStream& stream) {
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await stream.readSome(buffer);
    if (!n) co_return n.error();
    if (*n == 0) co_return total;
    for (size_t i = 0; i < *n; ++i) {
      if (buffer[i] != patternByte(total + i)) co_return makeError("byte " + std::to_string(total + i) + " differs");
    }
    total += *n;
  }
}

inline asio::awaitable<Error> writePattern(QuicStream& stream, uint64_t size) {
  std::vector<uint8_t> buffer(256 * 1024);
  for (uint64_t offset = 0; offset < size;) {
    size_t n = size_t(std::min<uint64_t>(buffer.size(), size - offset));
    fillPattern({buffer.data(), n}, offset);
    if (Error e = co_await stream.write(std::span<const uint8_t>(buffer.data(), n))) co_return e;
    offset += n;
  }
  co_return Error{};
}

// A UDP relay on loopback between a client and a server that loses chosen
// datagrams from the client and notes what it forwards: the client dials
// address(), the relay forwards both ways. Closing (or destroying) it ends
// its loops on the next run of the event loop.
class LossyRelay {
 public:
  struct Seen {
    size_t size;
    bool longHeader;  // starts with an Initial, 0-RTT or Handshake packet
  };

  LossyRelay(asio::io_context& io, const UdpEndpoint& server) : state_(std::make_shared<State>(io, server)) {
    asio::co_spawn(io, forward(state_, true), asio::detached);
    asio::co_spawn(io, forward(state_, false), asio::detached);
  }
  ~LossyRelay() { close(); }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  UdpEndpoint address() const { return state_->front.local_endpoint(); }
  // The next `count` datagrams from the client are lost.
  void loseFromClient(size_t count) { state_->toLose = count; }
  size_t lost() const { return state_->lost; }
  const std::vector<Seen>& fromClient() const { return state_->fromClient; }
  const std::vector<Seen>& fromServer() const { return state_->fromServer; }
  void close() {
    boost::system::error_code ec;
    state_->front.close(ec);
    state_->back.close(ec);
  }

 private:
  struct State {
    State(asio::io_context& io, const UdpEndpoint& server)
        : front(io, UdpEndpoint(asio::ip::address_v4::loopback(), 0)),
          back(io, UdpEndpoint(asio::ip::address_v4::loopback(), 0)),
          server(server) {}
    asio::ip::udp::socket front;  // faces the client
    asio::ip::udp::socket back;   // faces the server
    UdpEndpoint server;
    UdpEndpoint client;
    size_t toLose = 0;
    size_t lost = 0;
    std::vector<Seen> fromClient, fromServer;
  };

  static asio::awaitable<void> forward(std::shared_ptr<State> s, bool fromClient) {
    std::vector<uint8_t> buffer(65536);
    auto& in = fromClient ? s->front : s->back;
    auto& out = fromClient ? s->back : s->front;
    for (;;) {
      UdpEndpoint from;
      boost::system::error_code ec;
      size_t n =
          co_await in.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !in.is_open()) co_return;
      if (ec) continue;
      (fromClient ? s->fromClient : s->fromServer).push_back(Seen{n, n > 0 && (buffer[0] & 0x80) != 0});
      if (fromClient) {
        s->client = from;
        if (s->toLose > 0) {
          --s->toLose;
          ++s->lost;
          continue;
        }
      }
      out.send_to(asio::buffer(buffer.data(), n), fromClient ? s->server : s->client, 0, ec);
    }
  }

  std::shared_ptr<State> state_;
};

// The fields of a QUIC long header that tell packets apart.
struct LongHeader {
  int type = -1;  // QUIC v1: 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry
  std::string dcid, scid;
};

inline std::optional<LongHeader> parseLongHeader(std::span<const uint8_t> datagram) {
  if (datagram.size() < 7 || (datagram[0] & 0x80) == 0) return std::nullopt;
  size_t dcidLength = datagram[5];
  if (datagram.size() < 7 + dcidLength) return std::nullopt;
  size_t scidLength = datagram[6 + dcidLength];
  if (datagram.size() < 7 + dcidLength + scidLength) return std::nullopt;
  LongHeader h;
  h.type = (datagram[0] >> 4) & 3;
  h.dcid.assign(reinterpret_cast<const char*>(&datagram[6]), dcidLength);
  h.scid.assign(reinterpret_cast<const char*>(&datagram[7 + dcidLength]), scidLength);
  return h;
}

// The first datagrams of `count` fresh client connections: real Initials
// with connection IDs of their own, ready to be sent from sockets that never
// answer. (An Initial does not name the address it goes to.) One dial at a
// time, so the capturing socket never overflows.
inline asio::awaitable<std::vector<std::vector<uint8_t>>> captureInitials(asio::io_context& io, QuicClientTLS tls,
                                                                          size_t count) {
  asio::ip::udp::socket sink(io, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  auto socket = DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(socket);
  auto endpoint = QuicEndpoint::create(*socket);
  QuicSettings settings;
  settings.handshakeTimeout = std::chrono::milliseconds(300);
  auto ended = std::make_shared<size_t>(0);
  auto wakeup = std::make_shared<Wakeup>(io.get_executor());
  UdpEndpoint target = sink.local_endpoint();
  std::vector<std::vector<uint8_t>> initials;
  std::set<std::string> seen;
  std::vector<uint8_t> buffer(65536);
  while (initials.size() < count) {
    asio::co_spawn(
        io,
        [=]() -> asio::awaitable<void> {
          (void)co_await endpoint->dial(target, tls, settings);
          ++*ended;
          wakeup->notify();
        },
        asio::detached);
    for (size_t before = initials.size(); initials.size() == before;) {
      UdpEndpoint from;
      size_t n = co_await sink.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      auto header = parseLongHeader({buffer.data(), n});
      if (header && header->type == 0 && seen.insert(header->dcid).second) {
        initials.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
      }
    }
  }
  // The dials run out of time on their own.
  while (*ended < count) co_await wakeup->wait();
  co_await endpoint->shutdown();
  (*socket)->close();
  co_return initials;
}

// Senders of Initials that never take part in a handshake: each source is
// one socket on a loopback address of its own (127.1.0.1, 127.1.0.2, ...).
// They read only to note the first answer for each connection (its
// destination ID is the Initial's source ID), which paces the sending.
class UnansweringSenders {
 public:
  UnansweringSenders(asio::io_context& io, size_t sources) : answered_(io.get_executor()) {
    for (size_t i = 0; i < sources; ++i) {
      auto address = asio::ip::make_address_v4((127u << 24) | (1u << 16) | uint32_t(i + 1));
      sockets_.push_back(std::make_shared<asio::ip::udp::socket>(io, UdpEndpoint(address, 0)));
      asio::co_spawn(io, read(sockets_.back()), asio::detached);
    }
  }
  ~UnansweringSenders() {
    for (auto& socket : sockets_) {
      boost::system::error_code ec;
      socket->close(ec);
    }
  }

  // Sends the Initials in turn across the sources, each once the one before
  // it was answered or `answerWait` passed without an answer.
  asio::awaitable<void> send(const std::vector<std::vector<uint8_t>>& initials, const UdpEndpoint& server,
                             std::chrono::milliseconds answerWait = std::chrono::seconds(10)) {
    for (size_t i = 0; i < initials.size(); ++i) {
      size_t before = answers_.size();
      auto until = std::chrono::steady_clock::now() + answerWait;
      sockets_[i % sockets_.size()]->send_to(asio::buffer(initials[i]), server);
      while (answers_.size() == before && std::chrono::steady_clock::now() < until) {
        co_await answered_.waitFor(until - std::chrono::steady_clock::now());
      }
    }
  }

  size_t answers() const { return answers_.size(); }
  size_t retries() const {
    size_t n = 0;
    for (const auto& [id, retry] : answers_) n += retry ? 1 : 0;
    return n;
  }

 private:
  asio::awaitable<void> read(std::shared_ptr<asio::ip::udp::socket> socket) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      UdpEndpoint from;
      boost::system::error_code ec;
      size_t n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto header = parseLongHeader({buffer.data(), n});
      if (header && answers_.try_emplace(header->dcid, header->type == 3).second) answered_.notify();
    }
  }

  std::vector<std::shared_ptr<asio::ip::udp::socket>> sockets_;
  std::map<std::string, bool> answers_;  // connection -> was answered with a Retry
  Wakeup answered_;
};

class QuicPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!serverTLS()) {
      auto generated = generateQUICServerTLS();
      ASSERT_TRUE(generated) << generated.error().message();
      serverTLS() = std::move(*generated);
    }
  }
  static std::optional<DirectServerTLS>& serverTLS() {
    static std::optional<DirectServerTLS> tls;
    return tls;
  }

  void SetUp() override {
    serverSocket = openSocket();
    clientSocket = openSocket();
    server = QuicEndpoint::create(serverSocket);
    server->listen(serverTLS()->tls, serverSettings);
    client = QuicEndpoint::create(clientSocket);
    serverAddress = UdpEndpoint(asio::ip::address_v4::loopback(), serverSocket->localEndpoint().port());
  }

  void TearDown() override {
    runOnLoop(io, [this]() -> asio::awaitable<void> {
      co_await client->shutdown();
      co_await server->shutdown();
    });
    clientSocket->close();
    serverSocket->close();
    client.reset();
    server.reset();
    io.poll();
  }

  std::shared_ptr<DatagramSocket> openSocket() {
    auto socket = DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(socket) << socket.error().message();
    return *socket;
  }

  QuicClientTLS pinnedClient() {
    auto tls = pinnedDirectTLS(serverTLS()->pin);
    EXPECT_TRUE(tls);
    return *tls;
  }

  bool run(std::function<asio::awaitable<void>()> body) { return runOnLoop(io, std::move(body)); }

  asio::io_context io;
  QuicSettings serverSettings;
  std::shared_ptr<DatagramSocket> serverSocket, clientSocket;
  std::shared_ptr<QuicEndpoint> server, client;
  UdpEndpoint serverAddress;
};

}  // namespace halvern::testing
