#pragma once
// Small helpers for coroutines that run under a Context: sleeping until a
// time or the context's end, and waiting for a spawned task to finish.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "core/context.hpp"
#include "core/wakeup.hpp"

namespace halvern {

// Sleeps for the duration or until ctx ends; true when the full time passed.
asio::awaitable<bool> sleepFor(const ContextPtr& ctx, std::chrono::steady_clock::duration duration);
// Sleeps until the time or until ctx ends; true when the time came.
asio::awaitable<bool> sleepUntil(const ContextPtr& ctx, std::chrono::steady_clock::time_point until);

// The end of a spawned task, for a spawner that must wait until the task
// has finished its clean-up (after cancelling its context).
class TaskEnd {
 public:
  explicit TaskEnd(const asio::any_io_executor& executor) : wake_(executor) {}
  void mark() {
    ended_ = true;
    wake_.notify();
  }
  bool ended() const { return ended_; }
  asio::awaitable<void> wait();

 private:
  Wakeup wake_;
  bool ended_ = false;
};

// Spawns the task in ctx; the result tells when it has ended, by any way.
std::shared_ptr<TaskEnd> spawnTracked(const ContextPtr& ctx, asio::awaitable<void> task);

}  // namespace halvern
