// The stand-in server's public ingress holds a public client back while the
// agent's channel does not take its bytes, as a real front door does, and
// reads on once the channel drains. The agent here is a bare WebSocket
// client that stops reading at will.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "api/http_client.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

tcp::endpoint endpointOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return {asio::ip::make_address(hostPort.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))};
}

class IngressBackpressureE2E : public ::testing::Test {
 protected:
  // Opens the agent's channel and reads its hello.
  void connectAgent() {
    std::string hostPort = dev.apiURL().substr(std::string("http://").size());
    ws_.next_layer().connect(endpointOf(hostPort));
    // A stand-in that stops sending fails the test instead of hanging it.
    timeval limit{60, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer tok"); }));
    ws_.handshake(hostPort, "/v1/agent/connect");
    auto hello = read();
    sessionID_ = std::string(hello.at("session_id").as_string());
  }

  json::value read() {
    buffer_.clear();
    ws_.read(buffer_);
    auto parsed = parseJSON(beast::buffers_to_string(buffer_.data()));
    return parsed ? *parsed : json::value();
  }

  void send(const json::value& message) { ws_.write(asio::buffer(encodeJSON(message))); }

  // Registers a TCP tunnel on the channel; its public address.
  std::string registerTCPTunnel() {
    BlockingHttpClient client;
    HttpRequest req;
    req.method = "POST";
    req.url = dev.apiURL() + "/v1/tunnels/tcp";
    req.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    req.body = encodeJSON(json::object{{"session_id", sessionID_}, {"local_host", "127.0.0.1"}, {"local_port", 9}});
    auto r = client.perform(req);
    if (!r.ok() || r->status != 200) return "";
    return std::string(parseJSON(r->body)->at("address").as_string());
  }

  json::object agentView() {
    auto agents = parseJSON(dev.testRequest("GET", "/_test/agents"));
    if (!agents || agents->as_array().empty()) return {};
    return agents->at(0).as_object();
  }

  DevServer dev;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::string sessionID_;
};

TEST_F(IngressBackpressureE2E, APublicConnectionIsReadOnlyAsFastAsTheChannelTakesItsBytes) {
  ASSERT_NO_FATAL_FAILURE(connectAgent());
  std::string address = registerTCPTunnel();
  ASSERT_FALSE(address.empty());
  tcp::socket visitor(io_);
  visitor.connect(endpointOf(address));
  auto open = read();
  ASSERT_EQ(open.at("type").as_string(), "tcp_open");
  std::string connectionID(open.at("connection_id").as_string());
  send(json::object{{"type", "tcp_opened"}, {"connection_id", connectionID}, {"ok", true}});

  // Far more than the socket buffers on both legs hold. The agent reads
  // nothing for now.
  constexpr std::size_t kTotal = 32u << 20;
  std::atomic<bool> allSent = false;
  std::thread sender([&] {
    std::string chunk(1 << 20, 'v');
    boost::system::error_code ec;
    for (std::size_t sent = 0; sent < kTotal && !ec; sent += chunk.size())
      asio::write(visitor, asio::buffer(chunk), ec);
    allSent = !ec;
  });
  // However the test ends, the sender stops.
  struct StopSender {
    std::thread& thread;
    tcp::socket& socket;
    ~StopSender() {
      if (!thread.joinable()) return;
      ::shutdown(socket.native_handle(), SHUT_RDWR);
      thread.join();
    }
  } stopSender{sender, visitor};

  // The server stops reading the visitor once its messages waiting for the
  // channel pass the bound (1 MiB), long before all was sent.
  json::object view;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    view = agentView();
  } while (view.at("held_back").as_int64() == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(view.at("held_back").as_int64(), 1) << serialize(view);
  // One chunk's message at most goes past the bound.
  EXPECT_LE(view.at("outbox_bytes").as_int64(), (1 << 20) + (64 << 10)) << serialize(view);
  EXPECT_FALSE(allSent);

  // Once the agent reads again, so does the server: every byte arrives.
  std::size_t received = 0;
  while (received < kTotal) {
    auto message = read();
    ASSERT_TRUE(message.is_object()) << "the channel ended after " << received << " bytes";
    if (message.at("type").as_string() != "tcp_data") continue;
    received += base64Decode(message.at("data_b64").as_string())->size();
  }
  // The server read every byte, so the sender's last write has returned.
  sender.join();
  EXPECT_TRUE(allSent);
  EXPECT_EQ(received, kTotal);
}

}  // namespace
}  // namespace halvern::testing
