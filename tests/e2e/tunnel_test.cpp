// Public tunnels end to end: the real binary, the stand-in server and real
// local services (small Python servers) on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/http_client.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/test_certificates.hpp"
#include "tunnel/tcp_stream_limit.hpp"
#include "tunnel_fixture.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;
using boost::json::value;
namespace json = boost::json;

// Follows one HTTP tunnel from start to exit: rewritten headers, repeated headers, redirects, the
// size limit, the meter line and the clean-up after an interrupt.
TEST_F(TunnelE2E, HttpRequestsReachTheLocalServiceWithTrustedHeaders) {
  std::string port;
  // Started first, because the tunnel command needs the port it reports.
  auto service = startService(kEchoHTTP, {}, port);
  auto tunnel = startHalvern({"http", port, "--subdomain", "e2e"});
  std::string publicURL = waitForwarding(*tunnel);
  ASSERT_FALSE(publicURL.empty()) << tunnel->err();
  EXPECT_NE(tunnel->out().find("forwarding " + publicURL + " -> http://127.0.0.1:" + port + "\n"), std::string::npos);
  std::string publicHost = publicURL.substr(std::string("http://").size());

  // The visitor sends its own forwarding headers, which must be replaced by the real address,
  // while X-Custom has to pass through. The %2F must arrive still encoded.
  auto r = fetch(publicURL + "/echo?q=1&r=%2F", "POST", "payload <&>",
                 {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "6.6.6.6"}, {"X-Custom", "kept"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A copy of the parsed value, which has to outlive h, a reference into it.
  auto echo = *parseJSON(r.body);
  auto& h = echo.at("headers").as_object();
  EXPECT_EQ(echo.at("path").as_string(), "/echo?q=1&r=%2F");
  EXPECT_EQ(echo.at("body").as_string(), "payload <&>");
  EXPECT_EQ(h.at("X-Forwarded-For").as_string(), "127.0.0.1");
  // Sent as X-Real-IP but looked up as X-Real-Ip: the service sees the name in that
  // capitalisation, and the lookup in the JSON object is case-sensitive.
  EXPECT_EQ(h.at("X-Real-Ip").as_string(), "127.0.0.1");
  EXPECT_EQ(h.at("X-Forwarded-Host").as_string(), publicHost);
  EXPECT_EQ(h.at("X-Forwarded-Proto").as_string(), "http");
  EXPECT_EQ(h.at("X-Custom").as_string(), "kept");
  EXPECT_EQ(h.at("Host").as_string(), "127.0.0.1:" + port);  // the local URL names the host
  // The two Set-Cookie headers have to stay separate and in order; joined into one they would no
  // longer be valid cookies.
  std::vector<std::string> cookies;
  for (const auto& [name, value] : r.headers) {
    if (name == "Set-Cookie" || name == "set-cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // The service redirects to its own loopback address, which a visitor could not reach. The public
  // host takes its place, and the path and query are kept.
  auto redirect = fetch(publicURL + "/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "http://" + publicHost + "/login?x=1");

  // 16777216 is 16 * 1024 * 1024, the largest body that is passed on. One byte more gives a 502
  // with no part of the body.
  auto exact = fetch(publicURL + "/big?n=16777216");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 16777216u);
  auto over = fetch(publicURL + "/big?n=16777217");
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(over.body, "local response exceeded maximum size of 16.0 MB");

  // Plain meter lines (output is a pipe) show the public URL and the traffic.
  EXPECT_TRUE(tunnel->waitForOutput([&](const std::string& out) {
    return out.find("Tunnel: " + publicURL + " | State: connected | Upload:") != std::string::npos;
  }));

  // An interrupt is a normal end: exit code 0, the tunnel removed from the server and no session
  // file left behind.
  tunnel->signal(SIGINT);
  auto done = tunnel->wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_TRUE(tunnelList().at("http").as_array().empty());
  std::error_code ec;
  auto sessions = std::filesystem::path(home.path()) / "config" / "Halvern" / "sessions";
  // The directory may be missing or empty. The overloads that take an error code keep a failed
  // lookup from throwing.
  EXPECT_TRUE(!std::filesystem::exists(sessions, ec) || std::filesystem::is_empty(sessions, ec));
}

// Requests in flight together share the channel and the kept local
// connections, their replies going back in whatever order they finish: each
// answer is its own request's.
TEST_F(TunnelE2E, RequestsInFlightTogetherEachGetTheirOwnAnswer) {
  std::string port;
  auto service = startService(kEchoHTTP, {}, port);
  auto tunnel = startHalvern({"http", port, "--subdomain", "many"});
  std::string publicURL = waitForwarding(*tunnel);
  ASSERT_FALSE(publicURL.empty()) << tunnel->err();
  constexpr int kClients = 12, kEach = 8;
  std::vector<std::vector<std::string>> seen(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(c) + "-" + std::to_string(i);
        auto r = fetch(publicURL + "/echo?id=" + id, "POST", "body " + id);
        auto echo = parseJSON(r.body);
        if (r.status != 200 || !echo) {
          seen[c].push_back("status " + std::to_string(r.status) + ": " + r.body);
          continue;
        }
        seen[c].push_back(std::string(echo->at("path").as_string()) + " " + std::string(echo->at("body").as_string()));
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = std::to_string(c) + "-" + std::to_string(i);
      EXPECT_EQ(seen[c][i], "/echo?id=" + id + " body " + id);
    }
  }
}

TEST_F(TunnelE2E, LocalServiceDownGivesBadGateway) {
  // No service is expected on port 1. The tunnel still comes up, since the local side is first
  // contacted when a request arrives.
  auto tunnel = startHalvern({"http", "1", "--subdomain", "down"});
  std::string publicURL = waitForwarding(*tunnel);
  ASSERT_FALSE(publicURL.empty()) << tunnel->err();
  auto r = fetch(publicURL + "/");
  EXPECT_EQ(r.status, 502);
  // The error text names the local URL that was tried, which tells the user what to start.
  EXPECT_NE(r.body.find("http://127.0.0.1:1/"), std::string::npos) << r.body;
}

TEST_F(TunnelE2E, LocalHTTPSIsVerifiedUnlessInsecureLocalTLS) {
  // A certificate from an authority nobody trusts (made with OpenSSL: this
  // test has no need to load the QUIC stack into its process).
  auto identity = testing::makeTestCertificates();
  ASSERT_FALSE(identity.serverCertPEM.empty());
  std::string cert = home.path() + "/cert.pem", key = home.path() + "/key.pem";
  ASSERT_FALSE(writeFileAtomic(cert, identity.serverCertPEM, FileMode::OwnerOnly));
  ASSERT_FALSE(writeFileAtomic(key, identity.serverKeyPEM, FileMode::OwnerOnly));
  std::string port;
  auto service = startService(kEchoHTTP, {cert, key}, port);
  std::string local = "https://127.0.0.1:" + port;

  auto strict = startHalvern({"http", local, "--subdomain", "strict"});
  std::string strictURL = waitForwarding(*strict);
  ASSERT_FALSE(strictURL.empty()) << strict->err();
  auto refused = fetch(strictURL + "/x");
  EXPECT_EQ(refused.status, 502);
  EXPECT_NE(refused.body.find("Get \"" + local + "/x\": tls: "), std::string::npos) << refused.body;

  auto lax = startHalvern({"http", local, "--subdomain", "lax", "--insecure-local-tls"});
  std::string laxURL = waitForwarding(*lax);
  ASSERT_FALSE(laxURL.empty()) << lax->err();
  auto r = fetch(laxURL + "/x");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"path\": \"/x\""), std::string::npos) << r.body;
  strict->signal(SIGINT);
  lax->signal(SIGINT);
  EXPECT_EQ(strict->wait().exitCode, 0);
  EXPECT_EQ(lax->wait().exitCode, 0);
}

TEST_F(TunnelE2E, DynamicLockIsReportedOncePerAddress) {
  std::string port;
  auto service = startService(kEchoHTTP, {}, port);
  auto tunnel = startHalvern({"http", port, "--subdomain", "dyn", "--access", "dynamic"});
  std::string publicURL = waitForwarding(*tunnel);
  ASSERT_FALSE(publicURL.empty()) << tunnel->err();
  EXPECT_EQ(fetch(publicURL + "/first").status, 200);  // claims the lock for 127.0.0.1
  const std::string warning = "dynamic lock claimed by 127.0.0.1\n";
  // The claim reaches the client through its polling of the tunnel list, so the warning comes some
  // time after the request.
  ASSERT_TRUE(tunnel->waitForStderr([&](const std::string& e) { return e.find(warning) != std::string::npos; }))
      << tunnel->err();

  // Another address is refused by the server while the lock holds.
  asio::io_context io;
  asio::ip::tcp::socket other(io);
  other.open(asio::ip::tcp::v4());
  other.bind({asio::ip::make_address("127.0.0.2"), 0});
  std::string hostPort = publicURL.substr(std::string("http://").size());
  other.connect({asio::ip::make_address("127.0.0.1"),
                 static_cast<unsigned short>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)))});
  // "Connection: close" makes the server end the connection after its answer. The read below
  // relies on that, as it goes on until the end of the stream.
  std::string request = "GET / HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n";
  asio::write(other, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // Reading to the end finishes with an end-of-file error, which is expected and therefore not
  // checked.
  asio::read(other, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;

  // Further polls of the tunnel list do not repeat the warning.
  auto polls = [&] {
    // Counts the requests for the tunnel list that the server has logged so far.
    int n = 0;
    json::value requests = *parseJSON(dev.testRequest("GET", "/_test/requests"));
    for (auto& r : requests.as_array()) {
      if (r.at("target").as_string() == "/v1/tunnels") ++n;
    }
    return n;
  };
  int seen = polls();
  // The predicate ignores the output and asks the server instead. Three more polls give the tunnel
  // three chances to repeat itself.
  ASSERT_TRUE(tunnel->waitForOutput([&](const std::string&) { return polls() >= seen + 3; }));
  std::string err = tunnel->err();
  // The first and the last match are at the same position only if the warning occurs once; the
  // wait above has already shown that it occurs.
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

TEST_F(TunnelE2E, TcpStreamsFlowAndLastBytesReachASlowService) {
  std::string echoPort, sinkPort;
  auto echo = startService(kTCPService, {"echo"}, echoPort);
  auto sink = startService(kTCPService, {"sink"}, sinkPort);
  auto echoTunnel = startHalvern({"tcp", echoPort});
  auto sinkTunnel = startHalvern({"tcp", sinkPort});
  std::string echoAddr = waitForwarding(*echoTunnel), sinkAddr = waitForwarding(*sinkTunnel);
  ASSERT_FALSE(echoAddr.empty()) << echoTunnel->err();
  ASSERT_FALSE(sinkAddr.empty()) << sinkTunnel->err();

  asio::io_context io;
  // A TCP tunnel's public address is a plain host:port without a scheme, so it is split at its
  // last colon.
  auto connect = [&](const std::string& addr) {
    asio::ip::tcp::socket s(io);
    auto colon = addr.rfind(':');
    s.connect({asio::ip::make_address(addr.substr(0, colon)),
               static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
    return s;
  };
  {
    auto s = connect(echoAddr);
    std::string sent(100000, 'e');
    // A running a to z pattern, so bytes that arrive shifted or out of order show up in the
    // comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    // The channel has no half-close: a client EOF ends the stream, so the
    // echo is read back before the client closes.
    asio::write(s, asio::buffer(sent));
    // Sized beforehand, because the read fills exactly the buffer it is given and returns when all
    // 100000 bytes are back.
    std::string back(sent.size(), '\0');
    boost::system::error_code ec;
    asio::read(s, asio::buffer(back), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(back, sent);
  }
  {
    // A public client that sends and closes at once: every byte still
    // reaches the local service, which only starts reading a second later.
    auto s = connect(sinkAddr);
    std::string payload(200000, '\0');
    // As 7 is odd, i * 7 + 3 runs through all 256 byte values before it repeats (3, 10, 17 and so
    // on), so zero bytes and bytes that are not text cross the tunnel too.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    asio::write(s, asio::buffer(payload));
    s.close();
    bool arrived =
        sink->waitForOutput([](const std::string& out) { return out.find("received ") != std::string::npos; });
    ASSERT_TRUE(arrived);
    // The sink reports the length and a hash once its connection ends. Only the length is
    // compared; the space after the number rules out a longer one.
    EXPECT_NE(sink->out().find("received 200000 "), std::string::npos) << sink->out();
  }
  // SIGTERM has to end a tunnel as cleanly as SIGINT does: exit code 0 and nothing left on the
  // server.
  echoTunnel->signal(SIGTERM);
  sinkTunnel->signal(SIGTERM);
  EXPECT_EQ(echoTunnel->wait().exitCode, 0);
  EXPECT_EQ(sinkTunnel->wait().exitCode, 0);
  EXPECT_TRUE(tunnelList().at("tcp").as_array().empty());
}

TEST_F(TunnelE2E, ALocalServiceThatStopsReadingLosesItsConnectionNotTheTunnel) {
  std::string holdPort;
  auto hold = startService(kTCPService, {"hold"}, holdPort);
  auto tunnel = startHalvern({"tcp", holdPort});
  std::string addr = waitForwarding(*tunnel);
  ASSERT_FALSE(addr.empty()) << tunnel->err();
  auto colon = addr.rfind(':');
  asio::ip::tcp::endpoint publicAddr{asio::ip::make_address(addr.substr(0, colon)),
                                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect(publicAddr);
  ASSERT_TRUE(hold->waitForOutput([](const std::string& out) { return out.find("holding") != std::string::npos; }));

  // The public client sends (at most 256 MiB, far more than the socket
  // buffers and the tunnel's 256 KiB queue hold) and watches its connection:
  // the tunnel gives up on it, so the public side sees it end, however fast
  // the server takes the bytes.
  const std::string chunk(1 << 20, 'q');
  std::size_t sent = 0;
  int chunksLeft = 256;
  std::function<void()> sendMore = [&] {
    if (chunksLeft-- == 0) return;
    asio::async_write(s, asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      sent += n;
      if (!ec) sendMore();
    });
  };
  sendMore();
  char nothing[64];
  boost::system::error_code endOfConnection;
  bool ended = false;
  s.async_read_some(asio::buffer(nothing), [&](boost::system::error_code ec, std::size_t) {
    endOfConnection = ec;
    ended = true;
    io.stop();
  });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended) << "the public connection still runs after " << sent << " bytes";
  EXPECT_TRUE(endOfConnection) << "the server sent bytes the local service never wrote";
  s.close();
  // It ended because the local service read nothing, as the tunnel told the server.
  auto closes = parseJSON(dev.testRequest("GET", "/_test/tcp_closes"));
  ASSERT_TRUE(closes);
  bool saturated = false;
  for (const auto& c : closes->as_array()) saturated |= c.at("reason").as_string() == "local write queue saturated";
  EXPECT_TRUE(saturated) << serialize(*closes);

  // The tunnel itself keeps running: the next public connection reaches the service.
  asio::ip::tcp::socket next(io);
  next.connect(publicAddr);
  EXPECT_TRUE(hold->waitForOutput([](const std::string& out) {
    auto first = out.find("holding");
    return first != std::string::npos && out.find("holding", first + 1) != std::string::npos;
  })) << hold->out();
  EXPECT_EQ(tunnel->err().find("connection lost"), std::string::npos) << tunnel->err();
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

// Each public stream holds a descriptor of the tunnel's process: beyond its
// share of the limit a stream is closed as soon as it is offered, and the
// tunnel and its open streams carry on.
TEST_F(TunnelE2E, TcpStreamsBeyondTheCapAreClosedAtOnce) {
  constexpr rlim_t kDescriptors = 192;
  const size_t cap = tcpStreamLimitFor(kDescriptors);
  std::string echoPort;
  auto echo = startService(kTCPService, {"echo"}, echoPort);
  std::string limit = std::to_string(kDescriptors);
  ChildProcess tunnel({"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, halvernBinary(), "tcp", echoPort,
                       "--server", dev.apiURL(), "--token", "tok"},
                      env);
  std::string addr = waitForwarding(tunnel);
  ASSERT_FALSE(addr.empty()) << tunnel.err();
  auto colon = addr.rfind(':');
  asio::ip::tcp::endpoint publicSide(asio::ip::make_address(addr.substr(0, colon)),
                                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));

  asio::io_context io;
  // Sends one byte and reads what comes back within a deadline: no error
  // when the byte came back, else what ended the stream.
  auto roundTrip = [&](asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer("x", 1), ec);
    if (ec) return ec;
    char back = 0;
    bool done = false;
    asio::async_read(s, asio::buffer(&back, 1), [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    io.restart();
    io.run_for(std::chrono::seconds(30));
    if (!done) {
      s.cancel();
      io.restart();
      io.run();
      return boost::system::error_code(asio::error::timed_out);
    }
    if (!ec && back != 'x') ec = asio::error::invalid_argument;
    return ec;
  };
  auto connect = [&] {
    asio::ip::tcp::socket s(io);
    s.connect(publicSide);
    return s;
  };

  std::vector<asio::ip::tcp::socket> held;
  for (size_t i = 0; i < cap; ++i) {
    held.push_back(connect());
    auto ec = roundTrip(held.back());
    ASSERT_FALSE(ec) << "stream " << i << ": " << ec.message();
  }
  // As many again as the process has descriptors: held, they would exhaust it.
  for (rlim_t i = 0; i < kDescriptors; ++i) {
    auto s = connect();
    auto ec = roundTrip(s);
    ASSERT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << i << ": " << ec.message();
  }
  // The held streams still work, and a closed one makes room.
  EXPECT_FALSE(roundTrip(held.front()));
  held.front().close();
  bool admitted = false;
  for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
    auto s = connect();
    admitted = !roundTrip(s);
  }
  EXPECT_TRUE(admitted);
  EXPECT_EQ(tunnel.err().find("connection lost"), std::string::npos) << tunnel.err();
  tunnel.signal(SIGTERM);
  auto ended = tunnel.wait();
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
}

TEST_F(TunnelE2E, ASecondOpenUnderTheSameIDEndsTheFirstConnection) {
  std::string sinkPort;
  auto sink = startService(kTCPService, {"sink"}, sinkPort);
  auto tunnel = startHalvern({"tcp", sinkPort});
  ASSERT_FALSE(waitForwarding(*tunnel).empty()) << tunnel->err();
  // Pushes the message straight into the channel, so no public client is involved. The text is
  // itself JSON inside a JSON string, hence the escaped quotes.
  dev.testRequest("POST", "/_test/push", R"({"text":"{\"type\":\"tcp_open\",\"connection_id\":\"dup\"}"})");
  dev.testRequest("POST", "/_test/push", R"({"text":"{\"type\":\"tcp_open\",\"connection_id\":\"dup\"}"})");
  // The first local connection ends (the sink reports it) while the tunnel runs.
  EXPECT_TRUE(sink->waitForOutput([](const std::string& out) { return out.find("received 0 ") != std::string::npos; }))
      << sink->out();
  EXPECT_EQ(tunnel->err().find("connection lost"), std::string::npos);
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

TEST_F(TunnelE2E, ReconnectsAfterLostChannelsAndResumesTheSession) {
  // No request is made through this tunnel, so it needs no local service.
  auto tunnel = startHalvern({"http", "1", "--subdomain", "again"});
  ASSERT_FALSE(waitForwarding(*tunnel).empty()) << tunnel->err();
  // Malformed data messages are ignored; a message that is not JSON breaks the channel.
  dev.testRequest("POST", "/_test/push",
                  R"({"text":"{\"type\":\"tcp_data\",\"connection_id\":1,\"data_b64\":\"%%\"}"})");
  dev.testRequest("POST", "/_test/push", R"({"text":"{\"type\":7}"})");
  dev.testRequest("POST", "/_test/push", R"({"text":"not json"})");
  ASSERT_TRUE(tunnel->waitForStderr([](const std::string& e) {
    return e.find("connection lost: ") != std::string::npos;
  })) << tunnel->err();
  // The second forwarding line in total, which shows that the tunnel is registered again on a new
  // channel.
  ASSERT_FALSE(waitForwarding(*tunnel, 2).empty());
  // The server refuses the next upgrade with a reason; then it is dropped once more.
  dev.testRequest("POST", "/_test/force", R"({"path":"/v1/agent/connect","status":503,"body":"maintenance"})");
  // The refusal is set up before the drop, so that the reconnect which follows runs into it.
  dev.testRequest("POST", "/_test/drop", "{}");
  ASSERT_TRUE(tunnel->waitForStderr([](const std::string& e) {
    return e.find("connection lost: maintenance\n") != std::string::npos;
  })) << tunnel->err();
  // The refused attempt prints no forwarding line, so the third one belongs to the attempt after
  // it.
  ASSERT_FALSE(waitForwarding(*tunnel, 3).empty()) << tunnel->err();
  // A server that closes with a code says why: the line names code and reason.
  dev.testRequest("POST", "/_test/drop", R"({"code":1011,"reason":"server restarting"})");
  ASSERT_TRUE(tunnel->waitForStderr([](const std::string& e) {
    return e.find("connection lost: websocket: close 1011: server restarting\n") != std::string::npos;
  })) << tunnel->err();
  ASSERT_FALSE(waitForwarding(*tunnel, 4).empty()) << tunnel->err();
  auto requests = *parseJSON(dev.testRequest("GET", "/_test/requests"));
  // Counts the connects that name a session to resume. Three reconnects succeeded, and the refused
  // one may have carried the session too, so the check is for at least 3.
  int resumed = 0;
  for (auto& r : requests.as_array()) {
    std::string target(r.at("target").as_string());
    if (target.rfind("/v1/agent/connect?session_id=", 0) == 0) ++resumed;
  }
  EXPECT_GE(resumed, 3);
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

// An interrupt that arrives while the tunnel registers on a new channel waits
// for that request to return, then still says goodbye with the close frame.
TEST_F(TunnelE2E, AnInterruptWhileRegisteringAgainStillSendsTheCloseFrame) {
  auto tunnel = startHalvern({"http", "1", "--subdomain", "bye"});
  ASSERT_FALSE(waitForwarding(*tunnel).empty()) << tunnel->err();
  // Set before the drop, so that it meets the registration on the new channel. The 1500 ms keep
  // that request open long enough for the signal to arrive in the middle of it.
  dev.testRequest("POST", "/_test/force", R"({"path":"/v1/tunnels/http","status":0,"delay_ms":1500,"count":1})");
  dev.testRequest("POST", "/_test/drop", "{}");
  // The first such POST is from the start of the tunnel and the second from the reconnect, so a
  // count of 2 means that the delayed request is under way.
  auto registrations = [&] {
    int n = 0;
    auto requests = parseJSON(dev.testRequest("GET", "/_test/requests"));
    for (auto& r : requests->as_array()) {
      if (r.at("method").as_string() == "POST" && r.at("target").as_string() == "/v1/tunnels/http") ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registrations() < 2 && std::chrono::steady_clock::now() < deadline) {
    // Checking every 20 ms leaves nearly all of the 1500 ms delay for the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(registrations(), 2) << tunnel->err();
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
  auto closes = parseJSON(dev.testRequest("GET", "/_test/closes"));
  ASSERT_TRUE(closes);
  // One entry only: the channel that the server dropped left no close frame from the client. Code
  // 1000 is a normal closure.
  ASSERT_EQ(closes->as_array().size(), 1u) << serialize(*closes);
  EXPECT_EQ(closes->at(0).at("code").as_int64(), 1000);
}

// An interrupt or a termination ends a tunnel whatever it carries: a public
// TCP connection that is open, or an HTTP request that the local service has
// taken and not answered. The process exits with status 0 and says goodbye
// with the close frame.
struct TunnelStopCase {
  const char* name;
  const char* kind;  // "tcp" or "http"
  int signal;
};

class TunnelStop : public TunnelE2E, public ::testing::WithParamInterface<TunnelStopCase> {};

TEST_P(TunnelStop, EndsTheTunnelWithItsConnectionsOpen) {
  const TunnelStopCase& c = GetParam();
  const bool tcp = std::string(c.kind) == "tcp";
  std::string port;
  auto service = startService(kTCPService, {tcp ? "echo" : "hold"}, port);
  auto tunnel = tcp ? startHalvern({"tcp", port}) : startHalvern({"http", port, "--subdomain", "stop"});
  std::string address = waitForwarding(*tunnel);
  ASSERT_FALSE(address.empty()) << tunnel->err();
  if (!tcp) address = address.substr(std::string("http://").size());
  auto colon = address.rfind(':');
  asio::io_context io;
  asio::ip::tcp::socket open(io);
  open.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  if (tcp) {
    asio::write(open, asio::buffer(std::string("open")));
    std::string back(4, '\0');
    asio::read(open, asio::buffer(back));
    ASSERT_EQ(back, "open");
  } else {
    asio::write(open, asio::buffer("GET /slow HTTP/1.1\r\nHost: " + address + "\r\n\r\n"));
    ASSERT_TRUE(
        service->waitForOutput([](const std::string& out) { return out.find("holding") != std::string::npos; }));
  }

  tunnel->signal(c.signal);
  auto r = tunnel->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  json::array closes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (closes.empty() && std::chrono::steady_clock::now() < deadline) {
    auto parsed = parseJSON(dev.testRequest("GET", "/_test/closes"));
    if (parsed) closes = parsed->as_array();
    if (closes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the server's record
  }
  ASSERT_EQ(closes.size(), 1u) << serialize(closes);
  EXPECT_EQ(closes.at(0).at("code").as_int64(), 1000);
}

INSTANTIATE_TEST_SUITE_P(EachKindAndSignal, TunnelStop,
                         ::testing::Values(TunnelStopCase{"TcpInterrupted", "tcp", SIGINT},
                                           TunnelStopCase{"TcpTerminated", "tcp", SIGTERM},
                                           TunnelStopCase{"HttpInterrupted", "http", SIGINT},
                                           TunnelStopCase{"HttpTerminated", "http", SIGTERM}),
                         [](const ::testing::TestParamInfo<TunnelStopCase>& info) {
                           return std::string(info.param.name);
                         });

// Two processes of one tunnel would share its session and push each other
// out; the second is refused at once and names the first.
TEST_F(TunnelE2E, ASecondProcessOfTheSameTunnelIsRefused) {
  // No service runs on this port and none is needed, as registering the tunnel is enough to claim
  // it.
  auto first = startHalvern({"tcp", "18022"});
  ASSERT_FALSE(waitForwarding(*first).empty()) << first->err();
  // Runs to its end while the first is still up, so the refusal has to come without anyone
  // stopping the process.
  auto second = runProcess({halvernBinary(), "tcp", "18022", "--server", dev.apiURL(), "--token", "tok"}, env);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err,
            "error: halvern is already running this tunnel (process " + std::to_string(first->pid()) + ")\n");
  first->signal(SIGINT);
  // The process has to be gone before the next start, which would otherwise be refused in the same
  // way.
  EXPECT_EQ(first->wait().exitCode, 0);
  // Once the first has ended, the tunnel can run again.
  auto again = startHalvern({"tcp", "18022"});
  ASSERT_FALSE(waitForwarding(*again).empty()) << again->err();
  again->signal(SIGINT);
  EXPECT_EQ(again->wait().exitCode, 0);
}

TEST_F(TunnelE2E, RejectedTokenEndsTheTunnel) {
  // A server of its own, because this test needs one that accepts only a certain token.
  DevServer strict({"--token", "good"});
  // Returns only because the process ends by itself: a rejected token is final and is not retried
  // as a lost connection is.
  auto p = runProcess({halvernBinary(), "http", "3000", "--server", strict.apiURL(), "--token", "bad"}, env);
  EXPECT_EQ(p.exitCode, 1);
  EXPECT_NE(p.err.find("error: token is invalid; run `halvern login <agent-token>` with a valid token\n"),
            std::string::npos)
      << p.err;
}

TEST_F(TunnelE2E, ArgumentErrors) {
  // The port and usage cases pass no token and still get their own error, so the arguments are
  // checked before the token is looked for. 0 and 65536 lie just outside the valid range. The
  // --allow case names a server on port 1, so its error has to arise without an answer from one.
  // The last case has valid arguments and reaches the token check.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tcp", "0"}, "error: tcp local port must be between 1 and 65535\n"},
      {{"tcp", "65536"}, "error: tcp local port must be between 1 and 65535\n"},
      {{"tcp", "abc"}, "error: tcp local port must be between 1 and 65535\n"},
      {{"tcp"},
       "error: usage: halvern tcp <port> [--subdomain NAME] [--local-host HOST] [--server URL] [--token TOKEN]\n"},
      {{"http", "1", "2"},
       "error: usage: halvern http <port|url> [--subdomain NAME] [--insecure-local-tls] [--server URL] [--token "
       "TOKEN]\n"},
      {{"http", "3000", "--access", "public", "--allow", "10.0.0.1", "--token", "t", "--server", "http://127.0.0.1:1"},
       "error: --allow can only be used with --access allowlist\n"},
      {{"http", "3000"}, "error: no saved token found; run `halvern login <agent-token>` or pass --token\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {halvernBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = runProcess(argv, env);
    EXPECT_EQ(p.exitCode, 1) << ::testing::PrintToString(c.args);
    // The whole of stderr is compared, so a second message after the error would fail the case as
    // well.
    EXPECT_EQ(p.err, c.err) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace halvern::testing
