#include "core/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "core/context.hpp"
#include "core/wakeup.hpp"
#include "support/event_loop.hpp"

namespace halvern {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Notifies until `done`: a notify given before the waiter waits is not kept.
void keepNotifying(asio::io_context& io, Wakeup& wake, const bool& done) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!done) {
          wake.notify();
          co_await asio::post(io, asio::use_awaitable);
        }
      },
      asio::detached);
}

// An operation that ends only when it is woken; it notes whether it was
// cancelled and whether it returned at all (the deadline waits for that).
struct Operation {
  explicit Operation(asio::io_context& io) : wake(io.get_executor()) {}
  asio::awaitable<int> run() {
    co_await wake.wait();
    auto state = co_await asio::this_coro::cancellation_state;
    cancelled = state.cancelled() != asio::cancellation_type::none;
    returned = true;
    co_return 7;
  }
  Wakeup wake;
  bool cancelled = false;
  bool returned = false;
};

TEST(DeadlineTest, AnOperationThatEndsInTimeKeepsItsValueAndNoAbortRuns) {
  asio::io_context io;
  Operation op(io);
  bool aborted = false;
  keepNotifying(io, op.wake, op.returned);
  auto running = op.run();
  DeadlineAbort abort = [&] { aborted = true; };
  auto result = testing::runAwait(io, withDeadline(std::move(running), 1h, std::move(abort)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
  EXPECT_FALSE(op.cancelled);
  EXPECT_FALSE(aborted);
}

// At the limit the abort runs first (it is what ends an operation that only
// closing its object ends), then the operation is cancelled and awaited.
TEST(DeadlineTest, AtTheLimitTheOperationIsAbortedCancelledAndAwaited) {
  asio::io_context io;
  Operation op(io);
  bool returnedAtAbort = true;
  auto running = op.run();
  DeadlineAbort abort = [&] { returnedAtAbort = op.returned; };
  auto result = testing::runAwait(io, withDeadline(std::move(running), 1ms, std::move(abort)));
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(returnedAtAbort);
  EXPECT_TRUE(op.returned);
  EXPECT_TRUE(op.cancelled);
}

TEST(DeadlineTest, AnOperationWithoutAValueTellsWhetherItEndedInTime) {
  struct Case {
    const char* name;
    bool notify;
    bool inTime;
  };
  const Case cases[] = {{"woken", true, true}, {"limit", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Wakeup wake(io.get_executor());
    bool ended = !c.notify;
    keepNotifying(io, wake, ended);
    auto waitOnce = [&]() -> asio::awaitable<void> {
      co_await wake.wait();
      ended = true;
    };
    auto waiting = waitOnce();
    bool inTime = testing::runAwait(io, withDeadline(std::move(waiting), c.notify ? 1h : 1ms));
    EXPECT_EQ(inTime, c.inTime);
  }
}

// Under a context the wait ends with it too: the operation is cancelled and
// awaited, as at the limit.
TEST(DeadlineTest, TheEndOfTheContextEndsTheWaitEarly) {
  struct Case {
    const char* name;
    bool endedBefore;
  };
  const Case cases[] = {{"ends during the wait", false}, {"ended before", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ctx = Context::background(io.get_executor());
    if (c.endedBefore) ctx->cancel();
    Operation op(io);
    auto bounded = [&]() -> asio::awaitable<std::optional<int>> {
      auto running = op.run();
      auto result = co_await withDeadline(ctx, std::move(running), std::chrono::steady_clock::now() + 1h);
      co_return result;
    };
    if (!c.endedBefore) asio::post(io, [&] { ctx->cancel(); });
    auto result = testing::runAwait(io, bounded());
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(op.returned);
    EXPECT_TRUE(op.cancelled);
  }
}

// A wake-up awaited within a time and a context's life returns with
// whichever comes first, and says whether it was the wake-up.
TEST(DeadlineTest, AWakeupWithinAContextEndsWithTheFirstOfTheThree) {
  struct Case {
    const char* name;
    bool notify, cancel;
    bool woken;
  };
  const Case cases[] = {{"notified", true, false, true}, {"context ended", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto ctx = Context::background(io.get_executor());
    Wakeup wake(io.get_executor());
    bool ended = !c.notify;
    keepNotifying(io, wake, ended);
    if (c.cancel) asio::post(io, [&] { ctx->cancel(); });
    auto waitOnce = [&]() -> asio::awaitable<void> {
      co_await wake.wait();
      ended = true;
    };
    auto waiting = waitOnce();
    bool woken = testing::runAwait(io, withDeadline(ctx, std::move(waiting), std::chrono::steady_clock::now() + 1h));
    EXPECT_EQ(woken, c.woken);
  }
  // Neither: the time ends it.
  asio::io_context io;
  Wakeup wake(io.get_executor());
  auto start = std::chrono::steady_clock::now();
  testing::runAwait(io, wake.waitUntil(Context::background(io.get_executor()), start + 1ms));
  EXPECT_GE(std::chrono::steady_clock::now(), start + 1ms);
}

}  // namespace
}  // namespace halvern
