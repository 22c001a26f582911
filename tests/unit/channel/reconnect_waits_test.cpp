#include "channel/reconnect_waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// One step of a runtime's life: a failed dial, or a channel lost after it
// had lived so long; and the wait that must follow it.
struct Step {
  enum Kind { failedDial, lost } kind;
  Duration lived;
  Duration wait;
};

// The waits each runtime's channel keeps to: the public tunnel waits after
// every loss and never starts over; connect dials again at once after a loss
// and starts over; the hosting side does so only after a settled channel,
// and waits after short-lived ones as after failed dials.
TEST(ReconnectWaitsTest, EachPolicyWaitsAsItsRuntimeDoes) {
  struct Case {
    const char* name;
    ReconnectPolicy::AfterLoss afterLoss;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"tunnel",
       ReconnectPolicy::AfterLoss::wait,
       {{Step::failedDial, {}, 1s},
        {Step::lost, 1h, 2s},
        {Step::lost, 1h, 4s},
        {Step::failedDial, {}, 8s},
        {Step::lost, 1h, 16s},
        {Step::lost, 1h, 16s}}},
      {"connect",
       ReconnectPolicy::AfterLoss::redialAtOnce,
       {{Step::failedDial, {}, 1s}, {Step::failedDial, {}, 2s}, {Step::lost, 1s, 0s}, {Step::failedDial, {}, 1s}}},
      {"serve",
       ReconnectPolicy::AfterLoss::waitIfShortLived,
       {{Step::failedDial, {}, 1s},
        {Step::lost, 1s, 2s},
        {Step::lost, 1s, 4s},
        {Step::lost, 10s, 0s},
        {Step::lost, 9s, 1s},
        {Step::failedDial, {}, 2s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectPolicy policy;
    policy.afterLoss = c.afterLoss;
    policy.settled = 10s;
    ReconnectWaits waits(policy);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      Duration wait = step.kind == Step::failedDial ? waits.afterFailedDial() : waits.afterLoss(step.lived);
      EXPECT_EQ(wait, step.wait);
    }
  }
}

// The hosting runtime's warning comes once a run of short-lived channels
// reaches its count; a settled channel ends the run, failed dials do not.
TEST(ReconnectWaitsTest, ShortLivedChannelsAreCountedInARow) {
  ReconnectPolicy policy;
  policy.afterLoss = ReconnectPolicy::AfterLoss::waitIfShortLived;
  policy.settled = 10s;
  ReconnectWaits waits(policy);
  waits.afterLoss(1s);
  waits.afterFailedDial();
  waits.afterLoss(1s);
  EXPECT_EQ(waits.shortLivedInARow(), 2);
  waits.afterLoss(10s);
  EXPECT_EQ(waits.shortLivedInARow(), 0);
  waits.afterLoss(1s);
  EXPECT_EQ(waits.shortLivedInARow(), 1);
}

}  // namespace
}  // namespace halvern
