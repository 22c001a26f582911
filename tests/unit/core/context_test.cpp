/*
 * Exercises the context tree that carries cancellation, deadlines and spawned coroutines, and the
 * worker pool that runs blocking calls away from the event loop. An end travels from a context
 * down to its descendants but not up to its parent. Each ended context answers two questions:
 * err() tells cancellation from timeout, and cause() gives the specific reason. The coroutines
 * store what they saw in locals, which the tests read once the loop has returned.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <iterator>

#include "core/result.hpp"
#include "core/worker_pool.hpp"

namespace halvern {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  int hooks = 0;
  grandchild->onDone([&] { ++hooks; });
  Error why = makeError("authorization expired");
  // The loop never runs in this test, so the end must reach the grandchild and run its hook inside
  // this call.
  child->cancel(why);
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(root->done());
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(errorIs(grandchild->err(), contextCanceled()));
  EXPECT_TRUE(errorIs(grandchild->cause(), why));
  child->cancel(makeError("later"));  // the first end wins
  EXPECT_TRUE(errorIs(child->cause(), why));
  int late = 0;
  child->onDone([&] { ++late; });  // runs at once on an ended context
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, TimeoutEndsWithDeadlineAndCause) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto timed = Context::withTimeout(root, 5ms, makeError("lease expired"));
  // Without a cause of its own, the deadline error serves as the cause too.
  auto plain = Context::withTimeout(root, 5ms);
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await timed->wait();
        // Both limits are equal, so this context may have ended before it is awaited; wait() must
        // return in that case as well.
        co_await plain->wait();
        woke = true;
      },
      asio::detached);
  // The ten seconds only bound a hang; the run returns as soon as no work is left.
  io.run_for(10s);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(errorIs(timed->err(), deadlineExceeded()));
  EXPECT_EQ(timed->cause().message(), "lease expired");
  EXPECT_TRUE(errorIs(plain->cause(), deadlineExceeded()));
}

TEST(ContextTest, SpawnedCoroutinesAreCancelledAndHookRemovalWorks) {
  asio::io_context io;
  auto root = Context::background(io.get_executor());
  auto scope = Context::withCancel(root);
  bool aborted = false;
  // The lambda must outlive its coroutine: the frame refers to the closure.
  auto sleeper = [&]() -> asio::awaitable<void> {
    // The hour is far longer than the run below, so only cancellation can end this wait in time.
    // Redirecting the error into ec keeps the abort from throwing past the assignment to aborted.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    aborted = ec == asio::error::operation_aborted;
  };
  scope->spawn(sleeper());
  int removed = 0;
  {
    // The hook is destroyed at the end of this block, before the cancel, so its count must stay 0.
    ScopedHook hook(scope, [&] { ++removed; });
  }
  asio::post(io, [&] { scope->cancel(); });
  io.run_for(10s);
  EXPECT_TRUE(aborted);
  EXPECT_EQ(removed, 0);
}

TEST(WorkerPoolTest, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context io;
  WorkerPool pool(2);
  std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id workerThread, resumedThread;
  Result<int> result = makeError("not run");
  Error thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await pool.run([&]() -> Result<int> {
          workerThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
        // An exception that left a worker thread's function would terminate the process; here it
        // comes back as an Error carrying the what() text.
        thrown = co_await pool.run([]() -> Error { throw std::runtime_error("boom"); });
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(workerThread != loopThread);
  EXPECT_TRUE(resumedThread == loopThread);
  EXPECT_EQ(thrown.message(), "boom");
}

// Commands that never block (help, version) must not pay for the threads.
TEST(WorkerPoolTest, StartsItsThreadsOnFirstUse) {
  // Linux lists one directory entry here for each thread of the process.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  auto before = threads();
  asio::io_context io;
  WorkerPool pool(2);
  EXPECT_EQ(threads(), before);
  asio::co_spawn(io, pool.run([]() -> Error { return Error{}; }), asio::detached);
  io.run();
  // A single job starts both threads, and they are still alive because the pool is in scope.
  EXPECT_EQ(threads(), before + 2);
}

}  // namespace
}  // namespace halvern
