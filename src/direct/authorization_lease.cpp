#include "direct/authorization_lease.hpp"

namespace halvern {

// The lease lives on the event loop thread: renew, expire and close run there
// one at a time, so they need no lock. A renewal that lands while the alarm
// is firing moves the deadline, and the alarm then re-arms itself.

const Error& authorizationExpired() {
  static const Error e = makeError("private service authorization expired; reconnect to the control server");
  return e;
}

std::shared_ptr<PrivateAuthorizationLease> PrivateAuthorizationLease::create(const ContextPtr& parent,
                                                                             Duration duration, Now now) {
  if (!now) now = [] { return Clock::now(); };
  auto lease = std::shared_ptr<PrivateAuthorizationLease>(new PrivateAuthorizationLease(parent, duration, now));
  lease->arm(duration);
  // The context may end by its parent: the alarm then has nothing left to do.
  std::weak_ptr<PrivateAuthorizationLease> weak = lease;
  lease->ctx_->onDone([weak] {
    if (auto self = weak.lock()) self->alarm_.disarm();
  });
  return lease;
}

PrivateAuthorizationLease::PrivateAuthorizationLease(const ContextPtr& parent, Duration duration, Now now)
    : ctx_(Context::withCancel(parent)),
      alarm_(parent->executor()),
      duration_(duration),
      now_(std::move(now)),
      deadline_(now_() + duration) {}

PrivateAuthorizationLease::~PrivateAuthorizationLease() = default;

void PrivateAuthorizationLease::arm(Duration after) {
  if (ctx_->done()) return;
  std::weak_ptr<PrivateAuthorizationLease> weak = weak_from_this();
  alarm_.armAfter(after, [weak] {
    if (auto self = weak.lock()) self->expire();
  });
}

bool PrivateAuthorizationLease::renew() {
  if (ctx_->done() || now_() >= deadline_) {
    ctx_->cancel(authorizationExpired());
    return false;
  }
  deadline_ = now_() + duration_;
  arm(duration_);
  return true;
}

void PrivateAuthorizationLease::expire() {
  if (ctx_->done()) return;
  Duration left = deadline_ - now_();
  if (left <= Duration::zero()) {
    ctx_->cancel(authorizationExpired());
    return;
  }
  arm(left);
}

void PrivateAuthorizationLease::close() {
  ctx_->cancel(contextCanceled());
  alarm_.disarm();
}

}  // namespace halvern
