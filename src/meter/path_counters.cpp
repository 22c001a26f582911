/*
 * Turns path and attempt values into label strings and updates the shared counters without a lock.
 * The atomics are relaxed and independent, so a reader may see one counter of an event before its
 * companion.
 */
#include "meter/path_counters.hpp"

namespace halvern {

const char* trafficPathLabel(TrafficPath path) {
  switch (path) {
    case TrafficPath::publicIngress:
      return "public";
    case TrafficPath::direct:
      return "direct";
    case TrafficPath::relay:
      return "relay";
  }
  return "public";
}

const char* directAttemptLabel(DirectAttemptResult result) {
  switch (result) {
    case DirectAttemptResult::direct:
      return "direct";
    case DirectAttemptResult::relayFallback:
      return "relay_fallback";
    case DirectAttemptResult::failed:
      return "failed";
    case DirectAttemptResult::skipped:
      return "skipped";
  }
  return "failed";
}

void PathCounters::connectionOpened(TrafficPath path) {
  at(connectionsActive, path).fetch_add(1, std::memory_order_relaxed);
  at(connectionsOpened, path).fetch_add(1, std::memory_order_relaxed);
}

void PathCounters::connectionClosed(TrafficPath path) {
  at(connectionsActive, path).fetch_sub(1, std::memory_order_relaxed);
}

// Leaves the active gauge alone: a connection already counted as open still needs its
// connectionClosed.
void PathCounters::connectionFailed(TrafficPath path) {
  at(connectionsFailed, path).fetch_add(1, std::memory_order_relaxed);
}

void PathCounters::httpRequest(int status, std::chrono::steady_clock::duration took) {
  // A status outside 1 to 599 lands in slot 0, which keeps the index inside the 600 slots.
  std::size_t code = status > 0 && status < 600 ? static_cast<std::size_t>(status) : 0;
  httpRequests[code].fetch_add(1, std::memory_order_relaxed);
  double seconds = std::chrono::duration<double>(took).count();
  // Only the first bound that fits is raised: 0.03 s passes over 0.005, 0.01 and 0.025 and counts
  // under 0.05. Above 30 s no bucket changes, only the count and the sum.
  for (std::size_t i = 0; i < kHTTPDurationBuckets.size(); ++i) {
    if (seconds <= kHTTPDurationBuckets[i]) {
      httpDurationBuckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  httpDurationCount.fetch_add(1, std::memory_order_relaxed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  // A negative duration adds 0, since the unsigned cast would turn it into a huge sum.
  httpDurationNanos.fetch_add(static_cast<std::uint64_t>(nanos > 0 ? nanos : 0), std::memory_order_relaxed);
}

PathCounters& pathCounters() {
  static PathCounters counters;
  return counters;
}

}  // namespace halvern
