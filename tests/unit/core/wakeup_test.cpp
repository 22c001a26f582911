/*
 * Checks a wakeup object on which coroutines park until a notify, a time limit or a cancellation
 * ends the wait. A notify releases those parked at that moment and is not stored. The tests
 * therefore drive the loop in steps: they first let the coroutines reach their wait, check that
 * nothing has ended early, and only then trigger the event.
 */
#include "core/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <string>

namespace halvern {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WakeupTest, NotifyWakesEveryWaiterButIsNotKeptForLaterOnes) {
  asio::io_context io;
  Wakeup wake(io.get_executor());
  wake.notify();  // nobody waits yet: nothing to keep
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await wake.wait();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  // Brings both coroutines to their wait. A count still at 0 shows that the notify before them was
  // not saved up.
  io.poll();
  EXPECT_EQ(woken, 0);
  wake.notify();
  io.run_for(10s);
  EXPECT_EQ(woken, 2);
}

// How each way of waiting ends when the waiting coroutine is cancelled: the
// channel's write completion relies on wait() coming back, the QUIC stream
// on waitOrThrow() throwing.
TEST(WakeupTest, CancelledWaiter) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Wakeup&)> waitOn;
    bool throws;
  };
  const Case cases[] = {
      {"wait", [](Wakeup& w) { return w.wait(); }, false},
      {"waitOrThrow", [](Wakeup& w) { return w.waitOrThrow(); }, true},
      {"waitFor", [](Wakeup& w) { return w.waitFor(std::chrono::hours(1)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Wakeup wake(io.get_executor());
    asio::cancellation_signal cancel;
    bool returned = false;
    std::string thrown;
    // The slot links the signal to this coroutine, and the completion handler receives whatever
    // exception left it. A wait that throws skips the assignment to returned, so the two outcomes
    // exclude each other.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await c.waitOn(wake);
          returned = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          try {
            if (e) std::rethrow_exception(e);
          } catch (const boost::system::system_error& se) {
            thrown = se.code().message();
          }
        }));
    // Parks the coroutine first, so that the cancellation hits a wait in progress and not a
    // coroutine that has yet to start.
    io.poll();
    ASSERT_FALSE(returned);
    cancel.emit(asio::cancellation_type::terminal);
    io.run_for(10s);
    EXPECT_EQ(returned, !c.throws);
    EXPECT_EQ(thrown.empty(), !c.throws) << thrown;
  }
}

// One object serves both waits in turn, so a limit left over from the first would show up as a
// false wake of the second.
TEST(WakeupTest, WaitForEndsAtItsLimitAndLeavesNoLimitBehind) {
  asio::io_context io;
  Wakeup wake(io.get_executor());
  bool limited = false;
  bool woken = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wake.waitFor(1ms);
        limited = true;
        co_await wake.wait();  // parked again: only a notify ends it
        woken = true;
      },
      asio::detached);
  // Steps one handler at a time to stop soon after the limit is reached; ten seconds without a
  // handler gives up.
  while (!limited && io.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(limited);
  // Runs whatever is still ready, giving a leftover of the expired limit its chance to wake the
  // second wait.
  io.poll();
  EXPECT_FALSE(woken);
  wake.notify();
  io.run_for(10s);
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace halvern
