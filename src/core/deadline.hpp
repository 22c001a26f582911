#pragma once
// "This operation, within this time": withDeadline runs an awaitable and,
// when the time is up first, cancels it and waits until it has returned; the
// result is then empty (timed out). The one way to bound a wait: a coroutine
// waits for an event with a Wakeup, for a time with sleepFor/sleepUntil
// (core/tasks.hpp), and for an event within a time with both.
//
// Some operations are ended by closing their object rather than by
// cancellation: a WebSocket read (a cancelled one leaves the stream broken
// for good), a write whose stream is given up with it. For them `abort` runs
// the moment the time is up, before the cancellation reaches the operation.
//
// A cancellation of the waiting coroutine itself reaches the operation too;
// the result may then read as timed out, so a caller that cares asks its
// context. Name the operation before the co_await (GCC 12 mishandles
// temporaries inside a co_await expression):
//   auto reading = conn.read();
//   auto read = co_await withDeadline(std::move(reading), limit);
// and an abort too, as a DeadlineAbort of its own.
//
// A coroutine that runs under a Context and waits for something within a
// time passes the context as well: the wait then also ends (empty) when the
// context ends, as sleepUntil does.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "core/context.hpp"

namespace halvern {

namespace asio = boost::asio;

using DeadlineAbort = std::function<void()>;

namespace detail {
// Returns at `at`, having run `abort` (when given); returns at once, without
// it, when cancelled.
asio::awaitable<void> expireAt(std::chrono::steady_clock::time_point at, DeadlineAbort abort);
// As expireAt, but returns also when ctx ends.
asio::awaitable<void> expireAt(ContextPtr ctx, std::chrono::steady_clock::time_point at);
}  // namespace detail

template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> operation, std::chrono::steady_clock::time_point at,
                                               DeadlineAbort abort) {
  using namespace asio::experimental::awaitable_operators;
  // (named first: GCC 12 mishandles temporaries inside co_await)
  auto expiry = detail::expireAt(at, std::move(abort));
  auto race = std::move(operation) || std::move(expiry);
  auto raced = co_await std::move(race);
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit,
                                               DeadlineAbort abort) {
  return withDeadline(std::move(operation), std::chrono::steady_clock::now() + limit, std::move(abort));
}

// The same without an abort. (No default argument: a temporary with a
// destructor in the caller's co_await expression is what GCC 12 mishandles.)
template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> operation, std::chrono::steady_clock::time_point at) {
  DeadlineAbort none;
  return withDeadline(std::move(operation), at, std::move(none));
}
template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> operation,
                                               std::chrono::steady_clock::duration limit) {
  DeadlineAbort none;
  return withDeadline(std::move(operation), std::chrono::steady_clock::now() + limit, std::move(none));
}

// Within the time and the life of ctx: empty when either ended first.
template <class T>
asio::awaitable<std::optional<T>> withDeadline(ContextPtr ctx, asio::awaitable<T> operation,
                                               std::chrono::steady_clock::time_point at) {
  using namespace asio::experimental::awaitable_operators;
  auto expiry = detail::expireAt(std::move(ctx), at);
  auto race = std::move(operation) || std::move(expiry);
  auto raced = co_await std::move(race);
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(raced)));
}

// For an operation without a value: true when it returned in time.
asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::time_point at,
                                   DeadlineAbort abort);
asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::duration limit,
                                   DeadlineAbort abort);
asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::time_point at);
asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::steady_clock::duration limit);
// Within the time and the life of ctx: true when it returned first.
asio::awaitable<bool> withDeadline(ContextPtr ctx, asio::awaitable<void> operation,
                                   std::chrono::steady_clock::time_point at);

}  // namespace halvern
