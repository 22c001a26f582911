#pragma once
// A loopback pair of QUIC endpoints for the transport tests: a listening
// endpoint with a freshly generated direct-server certificate and a client
// endpoint, each on its own shared socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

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
