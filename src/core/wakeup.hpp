#pragma once
// A level-free wake-up for coroutines on the event loop ("tell the waiter"):
// a timer parked at the end of time whose cancellation wakes every waiter.
// Waiters re-check their condition after each wake, so a notify with nobody
// waiting is not kept, and a waiter may wake without a notify (a cancelled
// coroutine, the limit of waitFor).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "core/deadline.hpp"

namespace halvern {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Wakes every coroutine waiting now.
  void notify() { timer_.cancel(); }

  // Returns after a notify or when the waiting coroutine is cancelled. It
  // throws nothing itself: a cancelled coroutine meets operation_aborted at
  // its next co_await, as everywhere in asio.
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  // As wait, but a cancelled waiter gets operation_aborted thrown here.
  boost::asio::awaitable<void> waitOrThrow() {
    co_await wait();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // As wait, but returns at the latest once `limit` has passed (or the
  // time `until` has come).
  boost::asio::awaitable<void> waitFor(std::chrono::steady_clock::duration limit) {
    auto woken = wait();
    (void)co_await withDeadline(std::move(woken), limit);
  }
  boost::asio::awaitable<void> waitUntil(std::chrono::steady_clock::time_point until) {
    auto woken = wait();
    (void)co_await withDeadline(std::move(woken), until);
  }
  // As waitUntil, and returns also once ctx has ended.
  boost::asio::awaitable<void> waitUntil(ContextPtr ctx, std::chrono::steady_clock::time_point until) {
    auto woken = wait();
    (void)co_await withDeadline(std::move(ctx), std::move(woken), until);
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace halvern
