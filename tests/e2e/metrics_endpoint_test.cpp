// --metrics during a real tunnel and private connections: scraped with curl
// over the unix socket, the counters move with the bytes and the connections,
// and /readyz follows the control channel.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tunnel_fixture.hpp"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;

// A status of 0 means that curl itself failed or printed no status line. Tests that compare with
// 200, 404 or 503 then fail and can print curl's error text, which takes the place of the body.
struct Scrape {
  int status = 0;
  std::string body;
};

// curl prints the body, then a newline and the status code through -w, so the last newline splits
// the two. A body of "ready\n" with code 200 arrives as "ready\n\n200" and comes back as body
// "ready\n", status 200, with the body's own newline kept.
Scrape scrape(const std::string& socket, const std::string& path) {
  // Built on the first call and shared by the later ones, so polling does not prepare an
  // environment for each scrape.
  static const Env env = [] {
    TempDir none;
    return isolatedEnv(none);
  }();
  auto r = runProcess({"/usr/bin/curl", "-sS", "--max-time", "10", "--unix-socket", socket, "-w", "\n%{http_code}",
                       "http://metrics" + path},
                      env);
  Scrape out;
  size_t nl = r.out.rfind('\n');
  // An HTTP error does not land here: without --fail, curl exits 0 on a 404 or 503, and its status
  // reaches the caller.
  if (r.exitCode != 0 || nl == std::string::npos) {
    out.body = r.err;
    return out;
  }
  out.status = std::atoi(r.out.c_str() + nl + 1);
  out.body = r.out.substr(0, nl);
  return out;
}

// The value of one sample line, -1 when it is missing.
double sampleValue(const std::string& text, const std::string& series) {
  // The newline in front ties the match to the start of a line, and the space behind ends the
  // series. A longer name with the same beginning or a mention inside a HELP text is therefore not
  // taken for the sample. A sample on the very first line of the text would not be found.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 steps over the newline and the space around the series, so atof starts at the number.
  return std::atof(text.c_str() + at + series.size() + 2);
}

// Scrapes until pred holds or the deadline passes; the last scrape.
Scrape scrapeUntil(const std::string& socket, const std::string& path, const std::function<bool(const Scrape&)>& pred,
                   std::chrono::seconds deadline = 60s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  Scrape s;
  // One scrape happens even when the deadline has already passed. The result does not say whether
  // pred held or time ran out, so callers assert on the returned scrape again.
  do {
    s = scrape(socket, path);
    if (pred(s)) return s;
    std::this_thread::sleep_for(50ms);  // between polls of the endpoint
  } while (std::chrono::steady_clock::now() < until);
  return s;
}

TEST_F(TunnelE2E, MetricsMoveWithTheBytesAndReadinessFollowsTheChannel) {
  std::string port;
  auto service = startService(kEchoHTTP, {}, port);
  std::string socket = home.path() + "/metrics.sock";
  // The flag takes the socket with a "unix:" prefix, while curl in scrape() gets the bare path.
  auto tunnel = startHalvern({"http", port, "--subdomain", "metrics", "--metrics", "unix:" + socket});
  // The health scrape below is not retried, so it relies on the endpoint listening by the time the
  // forwarding line is out.
  std::string publicURL = waitForwarding(*tunnel);
  ASSERT_FALSE(publicURL.empty()) << tunnel->err();
  auto health = scrape(socket, "/healthz");
  EXPECT_EQ(health.status, 200) << health.body << tunnel->err();
  auto ready = scrapeUntil(socket, "/readyz", [](const Scrape& s) { return s.status == 200; });
  EXPECT_EQ(ready.body, "ready\n");

  auto before = scrape(socket, "/metrics");
  ASSERT_EQ(before.status, 200);
  // The byte counters are compared as differences from these two readings, so the checks below do
  // not depend on what they held before the POST.
  double inBefore = sampleValue(before.body, "halvern_bytes_total{direction=\"in\",path=\"public\"}");
  double outBefore = sampleValue(before.body, "halvern_bytes_total{direction=\"out\",path=\"public\"}");
  // sampleValue returns -1 for a missing series, so this also shows that the counter is exposed
  // before the test sends its own request.
  ASSERT_GE(inBefore, 0) << before.body;
  std::string body(3000, 'x');
  auto r = fetch(publicURL + "/echo", "POST", body);
  ASSERT_EQ(r.status, 200);
  auto after = scrape(socket, "/metrics");
  // The growth must be exactly the payload: 3000 bytes in, and the size of the echoed answer out.
  // Counting header bytes would break both equalities.
  EXPECT_EQ(sampleValue(after.body, "halvern_bytes_total{direction=\"in\",path=\"public\"}"), inBefore + body.size());
  EXPECT_EQ(sampleValue(after.body, "halvern_bytes_total{direction=\"out\",path=\"public\"}"),
            outBefore + r.body.size());
  // Zero has to be present as a sample; a path that is left out reads as -1 and fails.
  EXPECT_EQ(sampleValue(after.body, "halvern_bytes_total{direction=\"in\",path=\"relay\"}"), 0);
  // An absolute count: the scrapes of /healthz, /readyz and /metrics made so far must not count as
  // tunnel requests, or this would be more than 1.
  EXPECT_EQ(sampleValue(after.body, "halvern_http_requests_total{code=\"200\"}"), 1) << after.body;
  EXPECT_EQ(sampleValue(after.body, "halvern_http_request_duration_seconds_count"), 1);
  EXPECT_EQ(sampleValue(after.body, "halvern_control_channel_up"), 1);
  EXPECT_NE(after.body.find("\nhalvern_build_info{version=\""), std::string::npos);
  // Every sample line: a name, labels in braces, a number.
  std::istringstream lines(after.body);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("# HELP ") || l.starts_with("# TYPE ")) continue;
    // Split at the last space, since a label value may itself contain spaces.
    size_t space = l.rfind(' ');
    ASSERT_NE(space, std::string::npos) << l;
    EXPECT_TRUE(l.starts_with("halvern_")) << l;
    std::string value = l.substr(space + 1);
    // A check of the characters, not a full number parser: digits, a point, exponents and signs
    // pass, and so does "+Inf", which histogram buckets use. "NaN" would fail.
    EXPECT_TRUE(value == "+Inf" || value.find_first_not_of("0123456789.e+-") == std::string::npos) << l;
  }

  // The stand-in refuses new channels and drops the open one: not ready,
  // with the reason, until a channel is registered again.
  dev.testRequest("POST", "/_test/force", R"({"path":"/v1/agent/connect","status":503,"body":"down","count":2})");
  dev.testRequest("POST", "/_test/drop", "{}");
  auto down = scrapeUntil(socket, "/readyz", [](const Scrape& s) { return s.status == 503; });
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "not connected and registered: http tunnel\n");
  // The gauge has to agree with /readyz while the channel is still down, so it is read straight
  // after the 503.
  EXPECT_EQ(sampleValue(scrape(socket, "/metrics").body, "halvern_control_channel_up"), 0);
  auto back = scrapeUntil(socket, "/readyz", [](const Scrape& s) { return s.status == 200; });
  EXPECT_EQ(back.status, 200) << tunnel->err();
  auto last = scrape(socket, "/metrics");
  // At least one, as the exact number of reconnects under this reason is not what the test pins
  // down.
  EXPECT_GE(sampleValue(last.body, "halvern_reconnects_total{reason=\"connection_lost\"}"), 1) << last.body;
  EXPECT_EQ(sampleValue(last.body, "halvern_control_channel_up"), 1);
  EXPECT_EQ(scrape(socket, "/nope").status, 404);

  // The process must have ended before the file check, as the socket may exist for as long as the
  // run lasts.
  tunnel->signal(SIGTERM);
  auto result = tunnel->wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket file outlives the run";
}

// One connection to a connect listener that echoes what it sends.
struct EchoClient {
  // Declared before the socket, because members are initialized in order and the socket needs a
  // live io_context.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit EchoClient(int port) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  // Writes everything before it reads anything, so the data must be small enough for the path to
  // buffer meanwhile. The test below sends 100000 bytes.
  std::string roundTrip(const std::string& data) {
    boost::asio::write(socket, boost::asio::buffer(data));
    std::string back(data.size(), '\0');
    boost::system::error_code ec;
    // With an error code, an early close gives a short string instead of an exception, and the
    // caller's comparison with the sent data fails.
    back.resize(boost::asio::read(socket, boost::asio::buffer(back), ec));
    return back;
  }
};

bool privateServiceOnline(DevServer& dev) {
  // An answer that does not parse counts as "not online yet", so the polling loop goes on.
  auto parsed = parseJSON(dev.apiGet("/v1/private/services", "tok"));
  return parsed && !parsed->at("services").as_array().empty();
}

// Scrapes until the sample reads the value.
Scrape scrapeUntilValue(const std::string& socket, const std::string& series, double value) {
  // Exact equality works because the awaited values are small whole numbers, which a double holds
  // exactly. A failed scrape reads as -1 and is polled again.
  return scrapeUntil(socket, "/metrics", [&](const Scrape& s) { return sampleValue(s.body, series) == value; });
}

// These helpers build the series text that sampleValue looks up literally, so the names, the
// quotes and the order of the labels must match the endpoint's output: active("relay") gives
// halvern_connections_active{path="relay"}.
std::string active(const char* path) { return std::string("halvern_connections_active{path=\"") + path + "\"}"; }
std::string opened(const char* path) {
  return std::string("halvern_connections_total{path=\"") + path + "\",result=\"opened\"}";
}
std::string bytes(const char* direction, const char* path) {
  return std::string("halvern_bytes_total{direction=\"") + direction + "\",path=\"" + path + "\"}";
}
std::string attempts(const char* result) {
  return std::string("halvern_direct_attempts_total{result=\"") + result + "\"}";
}

TEST_F(TunnelE2E, MetricsCountRelayedAndDirectConnectionsOnBothSides) {
  std::string echoPort;
  auto echo = startService(kEchoServerScript, {}, echoPort);
  std::string serveSocket = home.path() + "/serve.sock";
  auto serve = startHalvern({"serve", "--machine-id", "m-metrics", "--machine-name", "laptop", "--meter", "off",
                             "--service", "echo", "--local-port", echoPort, "--metrics", "unix:" + serveSocket});
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!privateServiceOnline(dev) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);  // between polls of the stand-in
  }
  ASSERT_TRUE(privateServiceOnline(dev)) << serve->err();

  // mode is the value of the --connection-mode flag and path the metrics label expected from it.
  // They differ for "auto", whose connection is expected to go direct.
  struct Side {
    const char* mode;
    const char* path;
    std::string socket;
    int port = 0;
    std::unique_ptr<ChildProcess> connect = nullptr;
  };
  Side sides[] = {{"relay", "relay", home.path() + "/relay.sock"}, {"auto", "direct", home.path() + "/direct.sock"}};
  for (auto& side : sides) {
    side.port = freeLoopbackPort();
    side.connect = startHalvern({"connect", "echo", "--listen", "127.0.0.1:" + std::to_string(side.port),
                                 "--connection-mode", side.mode, "--meter", "off", "--metrics", "unix:" + side.socket});
    ASSERT_TRUE(side.connect->waitForOutput([](const std::string& out) {
      return out.find("listening on ") != std::string::npos;
    })) << side.connect->err();
  }

  std::string data(100000, 'm');
  {
    // Both clients live until the end of this block, which keeps the active gauges at 1 while they
    // are read. Their destructors close the connections.
    EchoClient viaRelay(sides[0].port), viaDirect(sides[1].port);
    ASSERT_EQ(viaRelay.roundTrip(data), data) << sides[0].connect->err();
    ASSERT_EQ(viaDirect.roundTrip(data), data) << sides[1].connect->err();
    for (auto& side : sides) {
      SCOPED_TRACE(side.path);
      auto open = scrape(side.socket, "/metrics");
      EXPECT_EQ(sampleValue(open.body, active(side.path)), 1) << open.body;
      EXPECT_EQ(sampleValue(open.body, opened(side.path)), 1);
      // Each side counts the payload alone, 100000 bytes per direction, without any framing of the
      // relay or the direct path.
      EXPECT_EQ(sampleValue(open.body, bytes("out", side.path)), data.size());
      EXPECT_EQ(sampleValue(open.body, bytes("in", side.path)), data.size());
      EXPECT_EQ(sampleValue(open.body, active("public")), 0);
    }
    // The hosting side carries both at once.
    auto hosting = scrape(serveSocket, "/metrics");
    for (const char* path : {"relay", "direct"}) {
      EXPECT_EQ(sampleValue(hosting.body, active(path)), 1) << path << hosting.body;
      EXPECT_EQ(sampleValue(hosting.body, opened(path)), 1) << path;
      EXPECT_EQ(sampleValue(hosting.body, bytes("in", path)), data.size()) << path;
    }
  }
  for (auto& side : sides) {
    SCOPED_TRACE(side.path);
    // The close takes a while to reach the runtime, so the gauge is polled down to 0. The total of
    // opened connections must stay at 1 meanwhile.
    auto closed = scrapeUntilValue(side.socket, active(side.path), 0);
    EXPECT_EQ(sampleValue(closed.body, active(side.path)), 0) << closed.body;
    EXPECT_EQ(sampleValue(closed.body, opened(side.path)), 1);
  }
  for (const char* path : {"relay", "direct"}) {
    EXPECT_EQ(sampleValue(scrapeUntilValue(serveSocket, active(path), 0).body, active(path)), 0) << path;
  }
  // Mode "relay" tries nothing; mode "auto" went direct once the connection ended.
  auto relayed = scrape(sides[0].socket, "/metrics");
  for (const char* result : {"direct", "relay_fallback", "failed", "skipped"}) {
    EXPECT_EQ(sampleValue(relayed.body, attempts(result)), 0) << result;
  }
  auto direct = scrapeUntilValue(sides[1].socket, attempts("direct"), 1);
  EXPECT_EQ(sampleValue(direct.body, attempts("direct")), 1) << direct.body << sides[1].connect->out();
  EXPECT_EQ(sampleValue(direct.body, attempts("relay_fallback")), 0);

  // The first liveness ping's round trip, once its pong is in.
  auto timed = scrapeUntil(sides[0].socket, "/metrics",
                           [](const Scrape& s) { return sampleValue(s.body, "halvern_control_rtt_seconds") > 0; });
  // Read again from the last scrape, since the wait may have run out. A missing sample is -1 and
  // fails the check for a positive value.
  double rtt = sampleValue(timed.body, "halvern_control_rtt_seconds");
  EXPECT_GT(rtt, 0) << timed.body;
  EXPECT_LT(rtt, 5);
}

TEST_F(TunnelE2E, MetricsAddressesThatAreNotLoopbackAreRefusedOrWarnedAbout) {
  // Both commands are expected to end by themselves with status 1 and name the address problem.
  // The second has no server or token, so the address has to be rejected without them.
  auto refused = runProcess(
      {halvernBinary(), "http", "1", "--metrics", "metrics.example:9100", "--server", dev.apiURL(), "--token", "tok"},
      env);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("invalid --metrics address \"metrics.example:9100\""), std::string::npos) << refused.err;
  auto wildcard = runProcess({halvernBinary(), "tcp", "9", "--metrics", ":9100"}, env);
  EXPECT_EQ(wildcard.exitCode, 1);
  EXPECT_NE(wildcard.err.find("name the address to listen on"), std::string::npos) << wildcard.err;
}

}  // namespace
}  // namespace halvern::testing
