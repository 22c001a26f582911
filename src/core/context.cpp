/*
 * Spreads the end of a context to its children and hooks. Explicit cancellation, a deadline timer
 * and the hook a child registers on its parent all lead to finish, which changes the state once
 * and then runs the hooks. Parent and child refer to each other only weakly, so neither keeps the
 * other alive.
 */
#include "core/context.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "core/wakeup.hpp"

namespace halvern {

const Error& contextCanceled() {
  static const Error e = makeError("context canceled");
  return e;
}

const Error& deadlineExceeded() {
  static const Error e = makeError("context deadline exceeded");
  return e;
}

std::shared_ptr<Context> Context::background(asio::any_io_executor executor) {
  return std::shared_ptr<Context>(new Context(std::move(executor)));
}

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::shared_ptr<Context>(new Context(parent->executor_));
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  // The raw parent pointer is valid because the parent itself runs this hook. If the parent has
  // already ended, the hook runs at once and the child is returned finished.
  child->parentHook_ = parent->onDone([weak, p = parent.get()] {
    if (auto c = weak.lock()) c->finish(p->err(), p->cause());
  });
  return child;
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent,
                                              std::chrono::steady_clock::duration timeout, Error cause) {
  auto child = withCancel(parent);
  if (child->done_) return child;
  child->deadline_ = std::make_unique<asio::steady_timer>(child->executor_, timeout);
  std::weak_ptr<Context> weak = child;
  child->deadline_->async_wait([weak, cause](const boost::system::error_code& ec) {
    // An error means the timer was cancelled, as finish and the timer's destruction do.
    if (ec) return;
    if (auto c = weak.lock()) c->finish(deadlineExceeded(), cause ? cause : deadlineExceeded());
  });
  return child;
}

Context::~Context() {
  if (auto parent = parent_.lock()) parent->removeHook(parentHook_);
}

void Context::cancel(Error cause) { finish(contextCanceled(), cause ? cause : contextCanceled()); }

void Context::finish(Error err, Error cause) {
  if (done_) return;
  // Set before any hook runs, so a hook that calls cancel changes nothing and one that adds a hook
  // has it run at once.
  done_ = true;
  err_ = std::move(err);
  cause_ = cause ? std::move(cause) : err_;
  if (deadline_) deadline_->cancel();
  if (auto parent = parent_.lock()) {
    parent->removeHook(parentHook_);
    parentHook_ = 0;
  }
  // Hooks may add or remove hooks (or drop the last reference to us).
  auto self = shared_from_this();
  auto hooks = std::move(hooks_);
  hooks_.clear();
  for (auto& [id, hook] : hooks) hook();
}

Context::HookId Context::onDone(Hook hook) {
  if (done_) {
    hook();
    // Real ids start at 1, so 0 is a harmless argument to removeHook.
    return 0;
  }
  HookId id = nextHook_++;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void Context::removeHook(HookId id) {
  if (id != 0) hooks_.erase(id);
}

asio::awaitable<void> Context::wait() {
  if (done_) co_return;
  Wakeup wake(executor_);
  // Keeps the context alive while the coroutine is suspended, since removeHook still needs it
  // afterwards.
  auto self = shared_from_this();
  HookId id = onDone([&wake] { wake.notify(); });
  co_await wake.wait();
  removeHook(id);
}

void Context::spawn(asio::awaitable<void> task) {
  // Shared by the hook and the completion handler, so the slot exists as long as the coroutine can
  // use it.
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<Context> weak = weak_from_this();
  HookId id = onDone([signal] { signal->emit(asio::cancellation_type::terminal); });
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [weak, id, signal](std::exception_ptr e) {
                   // Without this, a long-lived context would collect a hook for every finished
                   // coroutine.
                   if (auto c = weak.lock()) c->removeHook(id);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     // A coroutine ended by cancellation is an orderly end.
                     if (se.code() == asio::error::operation_aborted) return;
                     throw;
                   }
                 }));
}

}  // namespace halvern
