/*
 * Bounds an operation by racing it against a coroutine that sleeps until the deadline. The ||
 * operator cancels the loser and waits for it to return, and index 0 of its result means that the
 * operation won. The overloads without an abort or with a duration reduce to the one taking both a
 * time point and an abort.
 */
#include "core/deadline.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvern {

namespace detail {

asio::awaitable<void> expireAt(std::chrono::steady_clock::time_point at, DeadlineAbort abort) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // An error means the wait was cancelled, so abort must not run.
  if (ec) co_return;
  // The operation may have returned while this wake-up was on its way.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (abort) abort();
}

asio::awaitable<void> expireAt(ContextPtr ctx, std::chrono::steady_clock::time_point at) {
  // The hook would run at once on an ended context, before the wait exists. A cancel reaches only
  // pending waits, so the coroutine would then sleep until the deadline.
  if (ctx->done()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  // Declared after the timer so that it is destroyed first: the hook is withdrawn before the timer
  // it refers to goes away.
  ScopedHook hook(ctx, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace detail

asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::time_point at,
                                   DeadlineAbort abort) {
  using namespace asio::experimental::awaitable_operators;
  // (named first: GCC 12 mishandles temporaries inside co_await)
  auto expiry = detail::expireAt(at, std::move(abort));
  auto race = std::move(operation) || std::move(expiry);
  auto raced = co_await std::move(race);
  co_return raced.index() == 0;
}

asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::duration limit,
                                   DeadlineAbort abort) {
  // The coroutine body starts when awaited, so the limit counts from then and not from the call.
  auto bounded = withDeadline(std::move(operation), std::chrono::steady_clock::now() + limit, std::move(abort));
  co_return co_await std::move(bounded);
}

asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::time_point at) {
  DeadlineAbort none;
  auto bounded = withDeadline(std::move(operation), at, std::move(none));
  co_return co_await std::move(bounded);
}

asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::duration limit) {
  DeadlineAbort none;
  auto bounded = withDeadline(std::move(operation), std::chrono::steady_clock::now() + limit, std::move(none));
  co_return co_await std::move(bounded);
}

asio::awaitable<bool> withDeadline(ContextPtr ctx, asio::awaitable<void> operation,
                                   std::chrono::steady_clock::time_point at) {
  using namespace asio::experimental::awaitable_operators;
  auto expiry = detail::expireAt(std::move(ctx), at);
  auto race = std::move(operation) || std::move(expiry);
  auto raced = co_await std::move(race);
  co_return raced.index() == 0;
}

}  // namespace halvern
