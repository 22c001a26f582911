// The worker loops of the local HTTP exchanges: a lone exchange runs on the
// caller's loop; beside it, exchanges run on worker loops of their own
// threads, those in flight together on different ones, and their results
// come back to the caller's; ending the caller's context ends a worker's
// exchange, also when it had ended before the exchange began.
#include "tunnel/local_http_workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/wakeup.hpp"
#include "support/event_loop.hpp"

namespace halvern {
namespace {

struct Seen {
  std::thread::id thread;
  bool localEnded = false;
};

class LocalHTTPWorkersTest : public ::testing::Test {
 protected:
  // Keeps an exchange under way on the caller's loop until release is notified.
  asio::awaitable<void> holdHome() {
    auto hold = [this](LocalHTTPClient&, ContextPtr) -> asio::awaitable<Seen> {
      Seen seen{std::this_thread::get_id()};
      co_await release.wait();
      co_return seen;
    };
    homeSeen = co_await workers.run(ctx, hold);
  }

  asio::io_context io;
  ContextPtr ctx = Context::background(io.get_executor());
  LocalHTTPWorkers workers{io.get_executor(), 2, LocalHTTPClientOptions{}};
  Wakeup release{io.get_executor()};
  Seen homeSeen;
};

asio::awaitable<Seen> whereItRuns(LocalHTTPClient&, ContextPtr) { co_return Seen{std::this_thread::get_id()}; }

struct Exchanged {
  Seen seen;
  std::thread::id resumedOn;
};

asio::awaitable<void> exchangeOnce(LocalHTTPWorkers& workers, ContextPtr ctx, Exchanged& out, int& finished,
                                   Wakeup& allDone) {
  out.seen = co_await workers.run(ctx, whereItRuns);
  out.resumedOn = std::this_thread::get_id();
  if (++finished == 2) allDone.notify();
}

TEST_F(LocalHTTPWorkersTest, ALoneExchangeStaysOthersRunOnDifferentLoopsAndResumeTheCaller) {
  ctx->spawn(holdHome());
  std::vector<Exchanged> out(2);
  int finished = 0;
  Wakeup allDone(io.get_executor());
  // Both are under way before either ends: the second goes to the idle loop.
  for (auto& one : out) ctx->spawn(exchangeOnce(workers, ctx, one, finished, allDone));
  ASSERT_TRUE(testing::runOnLoop(io, [&]() -> asio::awaitable<void> {
    if (finished < 2) co_await allDone.wait();
    release.notify();
    co_await asio::post(io, asio::use_awaitable);
  }));
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(homeSeen.thread, here);
  EXPECT_NE(out[0].seen.thread, here);
  EXPECT_NE(out[1].seen.thread, here);
  EXPECT_NE(out[0].seen.thread, out[1].seen.thread);
  EXPECT_EQ(out[0].resumedOn, here);
  EXPECT_EQ(out[1].resumedOn, here);
}

TEST_F(LocalHTTPWorkersTest, EndingTheCallersContextEndsAWorkersExchange) {
  auto waitForEnd = [](LocalHTTPClient&, ContextPtr local) -> asio::awaitable<Seen> {
    co_await local->wait();
    co_return Seen{std::this_thread::get_id(), local->done()};
  };
  ctx->spawn(holdHome());
  struct Case {
    const char* name;
    bool endBefore;
  };
  for (const Case& c : {Case{"while it runs", false}, Case{"before it begins", true}}) {
    SCOPED_TRACE(c.name);
    auto caller = Context::withCancel(ctx);
    if (c.endBefore) caller->cancel();
    Seen seen;
    bool finished = testing::runOnLoop(
        io,
        [&]() -> asio::awaitable<void> {
          if (!c.endBefore) {
            asio::post(io, [caller] { caller->cancel(); });
          }
          seen = co_await workers.run(caller, waitForEnd);
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(finished);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.localEnded);
    io.restart();
  }
  release.notify();
  testing::runOnLoop(io, [&]() -> asio::awaitable<void> { co_await asio::post(io, asio::use_awaitable); });
}

}  // namespace
}  // namespace halvern
