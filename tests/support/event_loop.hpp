#pragma once
// Runs a coroutine on a fresh event loop until it finishes, with a generous
// deadline so that a hung test fails instead of hanging CI.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

namespace halvern::testing {

// Returns false when the deadline passed before the coroutine finished.
bool runOnLoop(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
               std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace halvern::testing
