#pragma once
// A small pool of threads for blocking calls (state-file writes, systemctl,
// the self-update's transfers). Coroutines on the event loop await the result; the
// completion is posted back to the awaiting coroutine's executor. The threads
// start with the first call, so commands that never block (help, version,
// the fixed failures) never create them.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace halvern {

namespace asio = boost::asio;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = 4) : threads_(threads) {}
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for the work posted so far; a pool that never started has none.
  void join() {
    asio::thread_pool* started = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (pool_) started = &*pool_;
    }
    if (started) started->join();
  }
  // Starts the threads on first use.
  asio::thread_pool::executor_type executor() {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_.emplace(threads_);
    return pool_->get_executor();
  }

  // Runs fn() on a worker and resumes the caller with its result. fn must
  // return a type constructible from Error (Error itself or Result<T>); an
  // exception thrown by fn becomes an error with its text.
  template <class Fn>
  auto run(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
    return runOn(executor(), std::move(fn));
  }

  // The same on `workers`, an executor of the pool (a strand of it keeps
  // calls that must not overlap in order).
  template <class Executor, class Fn>
  static auto runOn(Executor workers, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
    using R = std::invoke_result_t<Fn&>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [workers](auto handler, Fn fn) mutable {
          auto home = asio::get_associated_executor(handler);
          asio::post(workers, [fn = std::move(fn), handler = std::move(handler), home]() mutable {
            R result = invokeCatching(fn);
            asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

 private:
  template <class Fn>
  static std::invoke_result_t<Fn&> invokeCatching(Fn& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return makeError(e.what());
    }
  }

  std::size_t threads_;
  std::mutex mutex_;
  std::optional<asio::thread_pool> pool_;
};

}  // namespace halvern
