#pragma once
// Process-wide counters of the forwarding paths, for the metrics endpoint.
// Each is one relaxed atomic increment beside the meter's own count and is
// read only when scraped; a run without --metrics pays nothing more.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvern {

// How a connection's bytes travel: the public ingress of a tunnel, a direct
// QUIC path between peers, or relayed over the control channel.
enum class TrafficPath : std::size_t { publicIngress, direct, relay };
inline constexpr std::size_t kTrafficPathCount = 3;
const char* trafficPathLabel(TrafficPath path);  // "public", "direct", "relay"

// How a connection's direct try ended: carried on the direct path, failed
// and relayed instead, failed with nothing to fall back to (mode "direct",
// or the try could not even start), or not tried in mode "auto" because no
// direct path could open or every direct slot was taken.
enum class DirectAttemptResult : std::size_t { direct, relayFallback, failed, skipped };
inline constexpr std::size_t kDirectAttemptResultCount = 4;
const char* directAttemptLabel(DirectAttemptResult result);  // "direct", "relay_fallback", "failed", "skipped"

// Upper bounds (seconds) of the local HTTP request duration histogram.
inline constexpr std::array<double, 12> kHTTPDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,   1,    2.5,   5,    10,  30};

struct PathCounters {
  std::array<std::atomic<std::uint64_t>, kTrafficPathCount> bytesIn{};   // received from the far end
  std::array<std::atomic<std::uint64_t>, kTrafficPathCount> bytesOut{};  // sent to the far end
  std::array<std::atomic<std::int64_t>, kTrafficPathCount> connectionsActive{};
  std::array<std::atomic<std::uint64_t>, kTrafficPathCount> connectionsOpened{};
  std::array<std::atomic<std::uint64_t>, kTrafficPathCount> connectionsFailed{};
  std::array<std::atomic<std::uint64_t>, kDirectAttemptResultCount> directAttempts{};
  // Local HTTP replies by status code (600 and above counted as 0).
  std::array<std::atomic<std::uint64_t>, 600> httpRequests{};
  std::array<std::atomic<std::uint64_t>, kHTTPDurationBuckets.size()> httpDurationBuckets{};  // not cumulative
  std::atomic<std::uint64_t> httpDurationCount{0};
  std::atomic<std::uint64_t> httpDurationNanos{0};
  std::atomic<std::uint64_t> reconnectsLost{0};     // an open channel was lost
  std::atomic<std::uint64_t> reconnectsRefused{0};  // a reopening failed and is retried
  std::atomic<std::int64_t> controlRTTNanos{-1};    // the last liveness round trip; none yet

  void addIn(TrafficPath path, std::uint64_t n) { at(bytesIn, path).fetch_add(n, std::memory_order_relaxed); }
  void addOut(TrafficPath path, std::uint64_t n) { at(bytesOut, path).fetch_add(n, std::memory_order_relaxed); }
  void connectionOpened(TrafficPath path);
  void connectionClosed(TrafficPath path);
  void connectionFailed(TrafficPath path);
  void directAttempt(DirectAttemptResult result) {
    directAttempts[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  void httpRequest(int status, std::chrono::steady_clock::duration took);

 private:
  template <typename T>
  static T& at(std::array<T, kTrafficPathCount>& a, TrafficPath path) {
    return a[static_cast<std::size_t>(path)];
  }
};

PathCounters& pathCounters();

// One connection counted as open on its path for as long as this lives:
// held by the task that carries the connection, from the moment its bytes can
// flow until it ends.
class CountedConnection {
 public:
  explicit CountedConnection(TrafficPath path) : path_(path) { pathCounters().connectionOpened(path_); }
  ~CountedConnection() { pathCounters().connectionClosed(path_); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  TrafficPath path_;
};

}  // namespace halvern
