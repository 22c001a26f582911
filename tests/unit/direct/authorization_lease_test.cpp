// The authorization lease: renewal, expiry, close and the parent's end, each
// with the cause it leaves on the lease context.
#include "direct/authorization_lease.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Clock = PrivateAuthorizationLease::Clock;

class LeaseTest : public ::testing::Test {
 protected:
  // A clock the test moves by hand, so deadlines are exact.
  Clock::time_point fakeNow = Clock::now();
  PrivateAuthorizationLease::Now fakeClock() {
    return [this] { return fakeNow; };
  }
  // Runs the loop until the context has ended (or a generous deadline).
  void runUntilDone(const ContextPtr& ctx) {
    auto limit = Clock::now() + 20s;
    while (!ctx->done() && Clock::now() < limit) io.run_one_for(100ms);
  }
  asio::io_context io;
  ContextPtr root = Context::background(io.get_executor());
};

TEST_F(LeaseTest, EndsWithExpiryCauseWhenNotRenewed) {
  auto lease = PrivateAuthorizationLease::create(root, 20ms);
  EXPECT_FALSE(lease->context()->done());
  runUntilDone(lease->context());
  ASSERT_TRUE(lease->context()->done());
  EXPECT_TRUE(errorIs(lease->context()->cause(), authorizationExpired()));
  EXPECT_EQ(lease->context()->cause().message(),
            "private service authorization expired; reconnect to the control server");
  EXPECT_FALSE(lease->renew());
  lease->close();  // the first cause stays
  EXPECT_TRUE(errorIs(lease->context()->cause(), authorizationExpired()));
  EXPECT_FALSE(root->done());
}

TEST_F(LeaseTest, RenewalsWithinTheDurationKeepItValid) {
  auto lease = PrivateAuthorizationLease::create(root, 180s, fakeClock());
  for (int i = 0; i < 10; ++i) {
    fakeNow += 60s;
    EXPECT_TRUE(lease->renew()) << i;
    io.poll();
  }
  fakeNow += 179s;
  EXPECT_TRUE(lease->renew());
  EXPECT_FALSE(lease->context()->done());
}

TEST_F(LeaseTest, RenewAtOrAfterTheDeadlineFails) {
  for (auto late : {0s, 1s}) {
    auto lease = PrivateAuthorizationLease::create(root, 180s, fakeClock());
    fakeNow += 180s + late;
    EXPECT_FALSE(lease->renew());
    ASSERT_TRUE(lease->context()->done());
    EXPECT_TRUE(errorIs(lease->context()->cause(), authorizationExpired()));
  }
}

TEST_F(LeaseTest, TimerFiringBeforeAMovedDeadlineRearms) {
  // The clock stands still while the 20 ms timer fires: the deadline has not
  // passed, so the lease stays valid and waits again.
  auto lease = PrivateAuthorizationLease::create(root, 20ms, fakeClock());
  io.run_for(60ms);
  EXPECT_FALSE(lease->context()->done());
  fakeNow += 20ms;
  runUntilDone(lease->context());
  EXPECT_TRUE(errorIs(lease->context()->cause(), authorizationExpired()));
}

TEST_F(LeaseTest, CloseGivesOrdinaryCancellation) {
  auto lease = PrivateAuthorizationLease::create(root, 180s);
  lease->close();
  ASSERT_TRUE(lease->context()->done());
  EXPECT_TRUE(errorIs(lease->context()->cause(), contextCanceled()));
  EXPECT_FALSE(lease->renew());
  EXPECT_TRUE(errorIs(lease->context()->cause(), contextCanceled()));
  io.poll();  // the cancelled timer's handler runs without effect
}

TEST_F(LeaseTest, ParentCancellationCarriesTheParentsCause) {
  auto parent = Context::withCancel(root);
  auto lease = PrivateAuthorizationLease::create(parent, 180s);
  auto shutdown = makeError("shutting down");
  parent->cancel(shutdown);
  ASSERT_TRUE(lease->context()->done());
  EXPECT_TRUE(errorIs(lease->context()->cause(), shutdown));
  EXPECT_FALSE(lease->renew());
  EXPECT_TRUE(errorIs(lease->context()->cause(), shutdown));
}

TEST_F(LeaseTest, DroppedLeaseTimerIsHarmless) {
  auto lease = PrivateAuthorizationLease::create(root, 10ms);
  auto ctx = lease->context();
  lease.reset();
  io.run_for(50ms);
  EXPECT_FALSE(ctx->done());  // the timer was withdrawn with the lease
}

}  // namespace
}  // namespace halvern
