#include "support/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace halvern::testing {

bool runOnLoop(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
               std::chrono::seconds deadline) {
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!finished && std::chrono::steady_clock::now() < until) {
    if (io.run_one_until(until) == 0 && io.stopped()) break;
  }
  if (failure) std::rethrow_exception(failure);
  return finished;
}

}  // namespace halvern::testing
