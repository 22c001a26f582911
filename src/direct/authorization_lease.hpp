#pragma once
// The hosting runtime may offer its services only while the API server keeps
// confirming its registration. The lease is a cancellation context that ends
// by itself unless it is renewed within a fixed duration; it ends with the
// expiry cause, with the ordinary cancellation on close, or with the parent's
// cause. An ended lease never becomes valid again.
#include <chrono>
#include <functional>
#include <memory>

#include "core/alarm.hpp"
#include "core/context.hpp"

namespace halvern {

// "private service authorization expired; reconnect to the control server"
const Error& authorizationExpired();

class PrivateAuthorizationLease : public std::enable_shared_from_this<PrivateAuthorizationLease> {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  // The time source; tests substitute one they can move forward.
  using Now = std::function<Clock::time_point()>;

  // The hosting runtime's lease length.
  static constexpr Duration kDefaultDuration = std::chrono::seconds(180);

  static std::shared_ptr<PrivateAuthorizationLease> create(const ContextPtr& parent, Duration duration, Now now = {});
  ~PrivateAuthorizationLease();
  PrivateAuthorizationLease(const PrivateAuthorizationLease&) = delete;
  PrivateAuthorizationLease& operator=(const PrivateAuthorizationLease&) = delete;

  // The lease context: wait on it, derive from it, read its cause.
  const ContextPtr& context() const { return ctx_; }
  // True when the lease was still valid and now runs for the full duration
  // again; false (and the lease ends with the expiry cause) otherwise.
  bool renew();
  // Ends the lease with the ordinary cancellation cause; an earlier cause stays.
  void close();

 private:
  PrivateAuthorizationLease(const ContextPtr& parent, Duration duration, Now now);
  void arm(Duration after);
  void expire();  // the alarm's handler

  ContextPtr ctx_;
  Alarm alarm_;
  Duration duration_;
  Now now_;
  Clock::time_point deadline_;
};

}  // namespace halvern
