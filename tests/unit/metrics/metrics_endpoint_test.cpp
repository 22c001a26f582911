/*
 * Checks the metrics endpoint without opening a socket: how its address is parsed, and which
 * answer a method and target get. The routes hold callbacks, so the answers follow the readiness
 * at the time of the request. One readiness object is led from starting through partly and fully
 * alive to stopping, and each step builds on the state the one before it left.
 */
#include <gtest/gtest.h>

#include "core/service_readiness.hpp"
#include "metrics/metrics_address.hpp"
#include "metrics/metrics_server.hpp"

namespace halvern {
namespace {

// Hosts are stored without brackets and localhost becomes 127.0.0.1. Ports run from 1 to 65535,
// and a number too large for an integer is refused like any other.
TEST(MetricsAddressTest, LoopbackAndUnixTakenOtherIPsWithAWarningNamesAndWildcardHostsRefused) {
  struct Case {
    const char* text;
    bool ok;
    bool loopback;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9100", true, true, "127.0.0.1", 9100},
      {"127.0.0.2:1", true, true, "127.0.0.2", 1},
      {"[::1]:65535", true, true, "::1", 65535},
      {"localhost:9100", true, true, "127.0.0.1", 9100},
      {"[::ffff:127.0.0.1]:9100", true, true, "::ffff:127.0.0.1", 9100},
      {"0.0.0.0:9100", true, false, "0.0.0.0", 9100},
      {"192.0.2.7:9100", true, false, "192.0.2.7", 9100},
      {"[::]:9100", true, false, "::", 9100},
      {":9100", false, false, "", 0},
      {"metrics.example:9100", false, false, "", 0},
      {"127.0.0.1", false, false, "", 0},
      {"127.0.0.1:0", false, false, "", 0},
      {"127.0.0.1:65536", false, false, "", 0},
      {"127.0.0.1:99999999999", false, false, "", 0},
      {"127.0.0.1:-1", false, false, "", 0},
      {"unix:", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseMetricsAddress(c.text);
    // Stops the test on a mismatch, since the lines below read the error or the value depending on
    // this result.
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed ? "" : parsed.error().message());
    if (!c.ok) {
      EXPECT_TRUE(parsed.error().message().starts_with("invalid --metrics address \"")) << parsed.error().message();
      continue;
    }
    EXPECT_EQ(parsed->loopback, c.loopback);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  auto unix = parseMetricsAddress("unix:/run/halvern/metrics.sock");
  ASSERT_TRUE(unix.ok());
  EXPECT_EQ(unix->unixPath, "/run/halvern/metrics.sock");
  EXPECT_TRUE(unix->loopback);
  // A path of 201 characters does not fit into a Unix socket address, so it is refused while
  // parsing instead of at bind time.
  EXPECT_FALSE(parseMetricsAddress("unix:/" + std::string(200, 'a')).ok());
}

TEST(MetricsEndpointTest, RoutesMethodsAndReadinessReasons) {
  auto readiness = ServiceReadiness::silent();
  MetricsRoutes routes;
  routes.metrics = [] { return std::string("m 1\n"); };
  // The reason is asked for on each request, so later setAlive calls show up without building the
  // routes again.
  routes.notReady = [readiness] { return readiness->notReadyReason(); };

  auto reply = answerMetricsRequest(routes, "GET", "/readyz");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "starting\n");
  // Both parts are added before one comes alive, so the reason has to name just the part still
  // down.
  auto tunnel = ServiceReadiness::addPart(readiness, "http tunnel");
  auto hosting = ServiceReadiness::addPart(readiness, "private services");
  tunnel.setAlive(true);
  reply = answerMetricsRequest(routes, "GET", "/readyz");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "not connected and registered: private services\n");
  hosting.setAlive(true);
  // The query is ignored when the target is matched.
  EXPECT_EQ(answerMetricsRequest(routes, "GET", "/readyz?verbose").status, 200);
  tunnel.setAlive(false);
  EXPECT_EQ(answerMetricsRequest(routes, "GET", "/readyz").body, "not connected and registered: http tunnel\n");
  tunnel.setAlive(true);
  // Both parts are alive here, so the 'stopping' text shows that stopping outranks them.
  readiness->stopping();
  EXPECT_EQ(answerMetricsRequest(routes, "GET", "/readyz").body, "stopping\n");

  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/metrics", 200}, {"HEAD", "/metrics", 200}, {"GET", "/healthz", 200}, {"POST", "/metrics", 405},
      {"GET", "/", 404},        {"GET", "/metricsx", 404}, {"DELETE", "/nope", 404},
  };
  // Readiness is still stopping at this point, yet /metrics and /healthz answer 200. An unknown
  // target gives 404 even for DELETE, so the path is judged before the method.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    reply = answerMetricsRequest(routes, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    // The Allow header goes with 405 and with none of the other statuses here.
    EXPECT_EQ(reply.allowHeader, c.status == 405);
  }
  reply = answerMetricsRequest(routes, "GET", "/metrics");
  EXPECT_EQ(reply.body, "m 1\n");
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace
}  // namespace halvern
