// The direct protocol against a peer on another QUIC stack: a small quic-go
// program (tests/interop/quic_go_peer) on loopback, as the server our client
// dials and as the client that dials our direct server. Loopback is where
// our packets may be largest, so it is where a first flight larger than the
// standard size would be dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <sstream>
#include <thread>

#include "private/direct_client.hpp"
#include "private/direct_server.hpp"
#include "support/event_loop.hpp"
#include "support/process.hpp"
#include "support/script_service.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kAttempt = "att-interop";
constexpr const char* kService = "svc-echo";
constexpr const char* kSecret = "interop-s3cret";
// Enough for many packets in each direction after the handshake.
constexpr size_t kBytes = 4 << 20;

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = char((i * 131) ^ (i >> 11));
  return data;
}

class QuicInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string peer = HALVERN_QUIC_GO_PEER;
    if (peer.empty()) {
      GTEST_SKIP() << "quic-go interop skipped: Go or Debian's golang-github-lucas-clemente-quic-go-dev was not "
                      "installed when the build was configured (scripts/install-deps, then reconfigure)";
    }
    if (::access(peer.c_str(), X_OK) != 0) GTEST_SKIP() << "quic-go interop skipped: " << peer << " was not built";
    peer_ = peer;
  }

  std::vector<std::string> peerArgs(const std::string& mode, std::vector<std::string> more) {
    std::vector<std::string> argv{peer_, mode, "-attempt", kAttempt, "-service", kService, "-secret", kSecret};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  std::string peer_;
};

// Our client's direct try toward a quic-go server that echoes the stream: an
// application writes through the local connection, ends its sending side and
// reads everything back.
TEST_F(QuicInterop, OurClientDialsAQuicGoServer) {
  ChildProcess server(peerArgs("server", {}), Env{});
  ASSERT_TRUE(server.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; }))
      << server.err();
  std::istringstream listening(server.out());
  std::string word, pin;
  int port = 0;
  listening >> word >> port >> pin;
  ASSERT_EQ(word, "listening") << server.out();

  PrivateConnectResponse reply;
  reply.AttemptID = kAttempt;
  reply.Secret = kSecret;
  reply.DirectAvailable = true;
  reply.Service.ServiceID = kService;
  reply.Service.Peer = DirectPeer{std::string(kDirectProtocol), pin};
  reply.Service.DirectCandidates = {DirectCandidate{"host", "udp", "127.0.0.1", port}};

  const std::string sent = pattern(kBytes);
  std::string back;
  Error tried = makeError("not run");
  asio::io_context io;
  bool done = runOnLoop(io, [&]() -> asio::awaitable<void> {
    auto ctx = Context::background(io.get_executor());
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket app(io), local(io);
    app.connect(acceptor.local_endpoint());
    co_await acceptor.async_accept(local, asio::use_awaitable);
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto trying = [&]() -> asio::awaitable<void> {
      tried = co_await tryDirectQUIC(ctx, udp, local, nullptr, reply, nullptr);
      if (tried) {
        boost::system::error_code ec;
        local.close(ec);
        app.close(ec);
      }
    };
    auto writing = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      co_await asio::async_write(app, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
      app.shutdown(tcp::socket::shutdown_send, ec);
    };
    auto reading = [&]() -> asio::awaitable<void> {
      std::vector<char> buffer(64 << 10);
      for (;;) {
        boost::system::error_code ec;
        size_t n = co_await app.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        back.append(buffer.data(), n);
        if (ec) co_return;
      }
    };
    co_await (trying() && writing() && reading());
  });
  EXPECT_TRUE(done);
  EXPECT_FALSE(tried) << tried.message();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "the echo differs from what was sent";
  auto result = server.wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("\naccepted\n"), std::string::npos) << result.out << result.err;
  EXPECT_NE(result.out.find("\nechoed " + std::to_string(kBytes) + "\n"), std::string::npos) << result.out;
}

// A quic-go client dials our direct server with the attempt's proof; its
// stream is joined to a local echo service and every byte comes back.
TEST_F(QuicInterop, AQuicGoClientDialsOurDirectServer) {
  std::string echoPort;
  auto echo = startScriptService(kEchoServerScript, Env{}, echoPort);
  ASSERT_FALSE(echoPort.empty()) << echo->err();
  ServiceTable services;
  PrivateServiceEntry entry;
  entry.ID = kService;
  entry.Name = kService;
  entry.Protocol = "tcp";
  entry.LocalPort = std::stoi(echoPort);
  services[kService] = entry;

  asio::io_context io;
  auto ctx = Context::background(io.get_executor());
  DirectServer::Options options;
  auto started =
      runAwait(io, DirectServer::start(
                       ctx, [&]() -> const ServiceTable& { return services; }, nullptr, {}, std::move(options)));
  ASSERT_TRUE(started) << started.error().message();
  auto server = *started;
  server->authorize(DirectAuthorization{kAttempt, kSecret, kService, double(std::time(nullptr) + 600), {}});
  std::string address = "127.0.0.1:" + std::to_string(server->localEndpoint().port());

  // The server runs on its own thread while this one waits for the client.
  io.restart();
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  ProcessResult result = runProcess(
      peerArgs("client", {"-addr", address, "-pin", server->peer().SPKISHA256, "-bytes", std::to_string(kBytes)}),
      Env{}, "", std::chrono::seconds(120));
  work.reset();
  asio::post(io, [server] { server->close(); });
  loop.join();

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "echoed " + std::to_string(kBytes) + " intact\n") << result.err;
}

}  // namespace
}  // namespace halvern::testing
