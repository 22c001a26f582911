#pragma once
// SIGINT and SIGTERM as a context: the first signal ends the context, later
// ones are absorbed while the owner cleans up.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>

#include "core/context.hpp"

namespace halvern {

class SignalContext {
 public:
  SignalContext(asio::io_context& io, const ContextPtr& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const ContextPtr& context() const { return context_; }
  int signalsSeen() const { return *seen_; }

 private:
  void arm();
  ContextPtr context_;
  std::shared_ptr<int> seen_ = std::make_shared<int>(0);
  asio::signal_set signals_;
};

}  // namespace halvern
