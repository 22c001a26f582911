/*
 * Raises real signals in the test process and steps the loop by hand, to check that the first ends
 * the derived context but not its parent and that the second is merely counted.
 */
#include "core/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace halvern {
namespace {

TEST(SignalContextTest, FirstSignalEndsTheContextLaterOnesAreAbsorbed) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  SignalContext signals(io, root);
  asio::post(io, [] { std::raise(SIGTERM); });
  // Stops once the context is done; a step that handles nothing within ten seconds returns 0 and
  // ends the wait as a failure.
  while (!signals.context()->done() && io.run_one_for(std::chrono::seconds(10))) {
  }
  ASSERT_TRUE(signals.context()->done());
  EXPECT_FALSE(root->done());
  // A second signal during cleanup must not kill the process.
  io.restart();
  std::raise(SIGINT);
  while (signals.signalsSeen() < 2 && io.run_one_for(std::chrono::seconds(10))) {
  }
  EXPECT_EQ(signals.signalsSeen(), 2);
}

}  // namespace
}  // namespace halvern
