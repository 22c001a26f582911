#pragma once
// Runs command coroutines in a unit test: an event loop, a worker pool and
// the API client, as the executable sets them up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "api/api_client.hpp"
#include "cli/command_env.hpp"
#include "core/worker_pool.hpp"

namespace halvern::testing {

class CommandHarness {
 public:
  CommandHarness() = default;
  ~CommandHarness() { pool.join(); }

  // Runs the coroutine to its end and returns its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context io;
  WorkerPool pool{2};
  ApiClient api{pool};
  CommandEnv env{io, pool, api};
};

}  // namespace halvern::testing
