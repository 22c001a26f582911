#include "support/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>

namespace halvern::testing {

bool runOnLoop(boost::asio::io_context& io, std::function<boost::asio::awaitable<void>()> body,
               std::chrono::seconds deadline) {
  // Shared with the completion handler: after a missed deadline the body may
  // still finish later, on a loop run by someone else.
  struct Outcome {
    bool finished = false;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, body(), [outcome](std::exception_ptr e) {
    outcome->finished = true;
    outcome->failure = e;
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!outcome->finished && std::chrono::steady_clock::now() < until) {
    if (io.run_one_until(until) == 0 && io.stopped()) break;
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return outcome->finished;
}

}  // namespace halvern::testing
