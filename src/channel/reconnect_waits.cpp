#include "channel/reconnect_waits.hpp"

namespace halvern {

ReconnectWaits::Duration ReconnectWaits::afterFailedDial() {
  Duration wait = delay_;
  delay_ = nextReconnectDelay(delay_);
  return wait;
}

ReconnectWaits::Duration ReconnectWaits::afterLoss(Duration lived) {
  switch (policy_.afterLoss) {
    case ReconnectPolicy::AfterLoss::wait:
      return afterFailedDial();
    case ReconnectPolicy::AfterLoss::redialAtOnce:
      delay_ = policy_.initialDelay;
      return Duration{};
    case ReconnectPolicy::AfterLoss::waitIfShortLived:
      if (lived >= policy_.settled) {
        shortLived_ = 0;
        delay_ = policy_.initialDelay;
        return Duration{};
      }
      // Ended right after the hello or the registration: as good as a
      // failed attempt. Redialled at once, two processes with one machine
      // ID would push each other out without end.
      ++shortLived_;
      return afterFailedDial();
  }
  return Duration{};
}

}  // namespace halvern
