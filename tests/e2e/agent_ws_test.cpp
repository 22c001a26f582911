// The control channel of the private runtimes against the stand-in server,
// in process: hello and the session record, upgrade headers, refusals, and an
// HTTP proxy reached with CONNECT.
#include "channel/agent_ws.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "api/auth_errors.hpp"
#include "core/json.hpp"
#include "state/session_state.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern::testing {
namespace {

namespace websocket = boost::beast::websocket;

class AgentWSTest : public ::testing::Test {
 protected:
  AgentWSTest() {
    env.set("HOME", home.path());
    env.set("XDG_CONFIG_HOME", home.path() + "/config");
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env.unset(v);
  }

  // Runs connectAgentWSContext to its end on a fresh loop; the session ID.
  // The channel itself ends with the loop that owns its socket.
  Result<std::string> connect(const std::string& server, const std::string& label = "machine-a") {
    asio::io_context io;
    WorkerPool pool(1);
    std::optional<Result<std::shared_ptr<AgentWS>>> out;
    auto ctx = Context::background(io.get_executor());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await connectAgentWSContext(pool, ctx, server, "tok", "key1", label);
          if (r) {
            json::value hi = json::object{{"type", "ping_test"}};
            Error sent = co_await (*r)->sendJSON(hi);
            EXPECT_FALSE(sent) << sent.message();
            co_await (*r)->close();
          }
          out = std::move(r);
        },
        asio::detached);
    io.run();
    if (!out->ok()) return out->error();
    std::string id = (**out)->sessionID;
    out.reset();
    return id;
  }

  TempDir home;
  ScopedEnv env;
  DevServer dev;
};

TEST_F(AgentWSTest, HelloSavesTheSessionAndTheUpgradeCarriesItsHeaders) {
  auto first = connect(dev.apiURL());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*loadSessionID("key1"), *first);

  // The saved ID is offered again, and the server resumes that session.
  auto second = connect(dev.apiURL(), "");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, *first);

  auto requests = *parseJSON(dev.testRequest("GET", "/_test/requests"));
  std::vector<json::object> upgrades;
  for (auto& r : requests.as_array()) {
    if (std::string(r.at("target").as_string()).rfind("/v1/agent/connect", 0) == 0) upgrades.push_back(r.as_object());
  }
  ASSERT_EQ(upgrades.size(), 2u);
  auto& h1 = upgrades[0].at("headers").as_object();
  EXPECT_EQ(upgrades[0].at("target").as_string(), "/v1/agent/connect");
  EXPECT_EQ(h1.at("authorization").as_string(), "Bearer tok");
  EXPECT_EQ(h1.at("x-halvern-version").as_string(), "0.3.15");
  EXPECT_EQ(h1.at("x-halvern-capabilities").as_string(), "direct-auth-v2");
  EXPECT_EQ(h1.at("x-halvern-client-label").as_string(), "machine-a");
  EXPECT_EQ(upgrades[1].at("target").as_string(), "/v1/agent/connect?session_id=" + *first);
  EXPECT_FALSE(upgrades[1].at("headers").as_object().contains("x-halvern-client-label"));
}

TEST_F(AgentWSTest, RefusedUpgrades) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    bool terminal;
  } cases[] = {
      {401, "invalid agent token", "token is invalid; run `halvern login <agent-token>` with a valid token", true},
      {403, "", "403 Forbidden", true},
      {503, "maintenance window", "maintenance window", false},
  };
  for (const auto& c : cases) {
    json::value force = json::object{{"path", "/v1/agent/connect"}, {"status", c.status}, {"body", c.body}};
    dev.testRequest("POST", "/_test/force", encodeJSON(force));
    auto r = connect(dev.apiURL());
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(errorAs<TerminalAuthError>(r.error()) != nullptr, c.terminal) << c.status;
  }
  auto bad = connect("http://[::1");
  EXPECT_FALSE(bad.ok());
}

TEST_F(AgentWSTest, ASilentServerFailsTheHelloWaitAndItsPingIsAnswered) {
  // Accepts the upgrade, pings once, then never says hello.
  asio::io_context serverIO;
  asio::ip::tcp::acceptor acceptor(serverIO, {asio::ip::make_address("127.0.0.1"), 0});
  std::string pong;
  std::thread server([&] {
    websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    ws.ping("are-you-there");
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);  // ends when the client gives up
  });
  auto r = connect("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o timeout");
  EXPECT_EQ(pong, "are-you-there");
}

TEST_F(AgentWSTest, DialsThroughAnHTTPProxyWithConnect) {
  // A one-connection CONNECT proxy on loopback.
  asio::io_context proxyIO;
  asio::ip::tcp::acceptor acceptor(proxyIO, {asio::ip::make_address("127.0.0.1"), 0});
  std::string seenConnect;
  std::thread proxy([&] {
    auto client = acceptor.accept();
    asio::streambuf head;
    asio::read_until(client, head, "\r\n\r\n");
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    seenConnect = text.substr(0, text.find("\r\n"));
    std::string target = seenConnect.substr(8, seenConnect.find(' ', 8) - 8);
    auto colon = target.rfind(':');
    asio::ip::tcp::resolver resolver(proxyIO);
    asio::ip::tcp::socket upstream(proxyIO);
    asio::connect(upstream, resolver.resolve(target.substr(0, colon), target.substr(colon + 1)));
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    // Copies one direction until its end, then passes the end on.
    auto pump = [](asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
      boost::system::error_code ec;
      char buf[4096];
      while (true) {
        std::size_t n = from.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(to, asio::buffer(buf, n), ec);
      }
      to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    };
    std::thread back([&] { pump(upstream, client); });
    pump(client, upstream);
    back.join();
  });
  // Loopback names are never proxied; 2130706433 is 127.0.0.1 in the
  // resolver's numeric form, which the proxy rule does not recognise.
  std::string api = dev.apiURL();
  std::string port = api.substr(api.rfind(':') + 1);
  env.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  auto r = connect("http://2130706433:" + port);
  proxy.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(seenConnect, "CONNECT 2130706433:" + port + " HTTP/1.1");
}

// The proxy's password never goes out in clear text to a proxy that expects
// TLS: the dial fails before anything is written.
TEST_F(AgentWSTest, AnHTTPSProxyIsNotSentAPlainConnect) {
  asio::io_context proxyIO;
  asio::ip::tcp::acceptor acceptor(proxyIO, {asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(acceptor.local_endpoint().port());
  env.set("HTTP_PROXY", "https://user:secret@127.0.0.1:" + port);
  std::string api = dev.apiURL();
  auto r = connect("http://2130706433:" + api.substr(api.rfind(':') + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "proxyconnect tcp: TLS to an https proxy is not supported for the control channel");
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  acceptor.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);  // nobody connected
}

}  // namespace
}  // namespace halvern::testing
