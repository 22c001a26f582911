#pragma once
// Cancellation scopes. A Context ends once, with a cause; ending it ends its
// children with the same cause and runs the hooks of what it owns (closing
// sockets, cancelling timers and coroutines spawned in it). Contexts live on
// the event loop thread and need no locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/error.hpp"

namespace halvern {

namespace asio = boost::asio;

// The two sentinel errors of a context that ended.
const Error& contextCanceled();   // "context canceled"
const Error& deadlineExceeded();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Hook = std::function<void()>;
  using HookId = std::uint64_t;

  static std::shared_ptr<Context> background(asio::any_io_executor executor);
  static std::shared_ptr<Context> withCancel(const std::shared_ptr<Context>& parent);
  // Ends by itself after the duration, with cause (deadlineExceeded by default).
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::steady_clock::duration timeout, Error cause = {});

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context. The first call wins; a missing cause means contextCanceled().
  void cancel(Error cause = {});
  bool done() const { return done_; }
  // contextCanceled() or deadlineExceeded() once done, else no error.
  Error err() const { return err_; }
  // The cause given to cancel (or inherited from the parent); err() when none was given.
  Error cause() const { return cause_; }

  // Runs the hook when the context ends (at once if it already has).
  HookId onDone(Hook hook);
  void removeHook(HookId id);

  // Completes when the context ends, or when the awaiting coroutine is cancelled.
  asio::awaitable<void> wait();

  // Starts a coroutine that receives terminal cancellation when this context ends.
  void spawn(asio::awaitable<void> task);

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  explicit Context(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void finish(Error err, Error cause);

  asio::any_io_executor executor_;
  std::weak_ptr<Context> parent_;
  HookId parentHook_ = 0;
  bool done_ = false;
  Error err_;
  Error cause_;
  HookId nextHook_ = 1;
  std::map<HookId, Hook> hooks_;
  std::unique_ptr<asio::steady_timer> deadline_;
};

using ContextPtr = std::shared_ptr<Context>;

// Registers a hook for the lifetime of a scope and withdraws it on exit.
class ScopedHook {
 public:
  ScopedHook(const ContextPtr& context, Context::Hook hook)
      : context_(context), id_(context->onDone(std::move(hook))) {}
  ~ScopedHook() { release(); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
  void release() {
    if (context_) context_->removeHook(id_);
    context_.reset();
  }

 private:
  ContextPtr context_;
  Context::HookId id_;
};

}  // namespace halvern
