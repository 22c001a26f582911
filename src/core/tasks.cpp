#include "core/tasks.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvern {

asio::awaitable<bool> sleepFor(const ContextPtr& ctx, std::chrono::steady_clock::duration duration) {
  bool slept = co_await sleepUntil(ctx, std::chrono::steady_clock::now() + duration);
  co_return slept;
}

asio::awaitable<bool> sleepUntil(const ContextPtr& ctx, std::chrono::steady_clock::time_point until) {
  if (ctx->done()) co_return false;
  asio::steady_timer timer(ctx->executor(), until);
  ScopedHook hook(ctx, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx->done();
}

asio::awaitable<void> TaskEnd::wait() {
  // (co_await stays out of loop conditions: GCC 12 miscompiles it there.)
  while (!ended_) co_await wake_.wait();
}

std::shared_ptr<TaskEnd> spawnTracked(const ContextPtr& ctx, asio::awaitable<void> task) {
  auto end = std::make_shared<TaskEnd>(ctx->executor());
  // The lambda captures nothing and takes its data as parameters: those are kept in the coroutine
  // frame, while captures would die with the temporary lambda.
  ctx->spawn([](asio::awaitable<void> inner, std::shared_ptr<TaskEnd> marker) -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<TaskEnd> marker;
      // A destructor does the marking, so it also happens when the inner task throws.
      ~Mark() { marker->mark(); }
    } mark{marker};
    co_await std::move(inner);
  }(std::move(task), end));
  return end;
}

}  // namespace halvern
