/*
 * Turns SIGINT and SIGTERM into the cancelling of a context by waiting on a signal set again after
 * each signal.
 */
#include "core/signals.hpp"

#include <csignal>

namespace halvern {

SignalContext::SignalContext(asio::io_context& io, const ContextPtr& parent)
    : context_(Context::withCancel(parent)), signals_(io, SIGINT, SIGTERM) {
  arm();
}

SignalContext::~SignalContext() {
  boost::system::error_code ec;
  signals_.cancel(ec);
}

void SignalContext::arm() {
  std::weak_ptr<Context> weak = context_;
  auto seen = seen_;
  signals_.async_wait([this, weak, seen](const boost::system::error_code& ec, int) {
    if (ec) return;  // cancelled: we are being destroyed
    ++*seen;
    if (auto c = weak.lock()) c->cancel();
    // One async_wait delivers one signal, so the next needs a new wait.
    arm();
  });
}

}  // namespace halvern
