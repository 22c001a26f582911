#pragma once
// The waits of a runtime between attempts to open its control channel. The
// waits themselves are one rule (liveness.hpp: 1, 2, 4, 8, then 16 s, from
// the runtime's first wait); when a lost channel waits is each runtime's own.
#include <chrono>

#include "channel/liveness.hpp"

namespace halvern {

struct ReconnectPolicy {
  enum class AfterLoss {
    // A lost channel waits as a failed dial does, and the waits keep
    // growing (the public tunnel).
    wait,
    // A lost channel is dialled again at once; the waits of the dials that
    // follow start over (connect).
    redialAtOnce,
    // At once, the waits starting over, after a channel that had settled;
    // one that ended sooner counts as a failed attempt (hosting).
    waitIfShortLived,
  };
  AfterLoss afterLoss = AfterLoss::wait;
  std::chrono::steady_clock::duration initialDelay = kReconnectInitialDelay;
  // How long a channel must have lived to have settled (waitIfShortLived).
  std::chrono::steady_clock::duration settled{};
};

class ReconnectWaits {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit ReconnectWaits(const ReconnectPolicy& policy) : policy_(policy), delay_(policy.initialDelay) {}

  // The wait after a dial that failed; the next one is longer.
  Duration afterFailedDial();
  // The wait after a channel that was lost having lived `lived`; zero: dial
  // again at once.
  Duration afterLoss(Duration lived);
  // Channels in a row that ended before they settled (waitIfShortLived).
  int shortLivedInARow() const { return shortLived_; }

 private:
  ReconnectPolicy policy_;
  Duration delay_;
  int shortLived_ = 0;
};

}  // namespace halvern
