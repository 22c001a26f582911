#pragma once
// Runs a coroutine on a test's event loop until it finishes, with a generous
// deadline so that a hung test fails instead of hanging CI.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace halvern::testing {

// Returns false when the deadline passed before the coroutine finished.
bool runOnLoop(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
               std::chrono::seconds deadline = std::chrono::seconds(60));

// Runs the task to its end and returns its value; one that has not finished
// by the deadline throws, which fails the test.
template <class T>
T runAwait(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::seconds deadline = std::chrono::seconds(60)) {
  std::optional<T> out;
  io.restart();
  bool finished = runOnLoop(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, deadline);
  if (!finished) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*out);
}

inline void runAwait(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                     std::chrono::seconds deadline = std::chrono::seconds(60)) {
  io.restart();
  if (!runOnLoop(
          io, [&]() -> boost::asio::awaitable<void> { co_await std::move(task); }, deadline)) {
    throw std::runtime_error("coroutine did not finish in time");
  }
}

}  // namespace halvern::testing
