// Relay selection for real: several stand-in servers act as relay nodes, one
// of them slowed down on GET /v1/version, and the real probe measures them.
#include <gtest/gtest.h>

#include "relay/relay_probe.hpp"
#include "relay/relay_select.hpp"
#include "support/command_harness.hpp"
#include "support/process.hpp"

namespace halvern {
namespace {

using testing::CommandHarness;
using testing::DevServer;

TEST(RelayLiveTest, PicksTheFastestInstance) {
  DevServer slow({"--version-delay-ms", "40"});
  DevServer fast;
  DevServer main({"--relay-node", "slow=" + slow.apiURL(), "--relay-node", "fast=" + fast.apiURL() + "//",
                  "--relay-node", "broken=http://127.0.0.1:1"});
  CommandHarness h;
  auto chosen = h.run(selectRelayOptions(h.env, Options{main.apiURL(), "tok"}));
  EXPECT_EQ(chosen.Server, fast.apiURL());
  EXPECT_EQ(chosen.Token, "tok");

  auto measured = h.run(measureRelayNodes(h.env,
                                          {RelayNode{"slow", "", "", slow.apiURL(), "", "", {}, true, 0},
                                           RelayNode{"fast", "", "", fast.apiURL(), "", "", {}, true, 0}},
                                          main.apiURL()));
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_GE(measured[0].LatencyMS, 40);
  EXPECT_LT(measured[1].LatencyMS, measured[0].LatencyMS);
}

TEST(RelayLiveTest, CancellingTheParentStopsTheMeasurement) {
  DevServer stuck({"--version-delay-ms", "20000"});
  CommandHarness h;
  auto parent = Context::background(h.io.get_executor());
  asio::steady_timer timer(h.io, std::chrono::milliseconds(100));
  timer.async_wait([parent](const boost::system::error_code&) { parent->cancel(); });
  auto start = std::chrono::steady_clock::now();
  auto result = h.run(probeRelayNodeFn()(h.env, parent, stuck.apiURL()));
  EXPECT_FALSE(result.ok);
  // The abort is seen by the transfer within about a second, far below the 8 s request limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

}  // namespace
}  // namespace halvern
