#pragma once
// The metrics of a running command and --metrics, the flag that serves them.
#include <memory>
#include <optional>
#include <string>

#include "cli/flag_set.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "metrics/metrics_server.hpp"

namespace halvern {

class ServiceReadiness;
struct PathCounters;

inline constexpr const char* kMetricsFlag = "metrics";
inline constexpr const char* kMetricsFlagHelp =
    "serve Prometheus metrics, /healthz and /readyz at ADDR (127.0.0.1:PORT, [::1]:PORT or unix:PATH)";

// The exposition of the counters and the readiness (none: the channel is
// counted as down).
std::string renderRuntimeMetrics(const PathCounters& counters, const ServiceReadiness* readiness);

// --metrics of one command: added to its flags, checked after parsing (a
// non-loopback address with a warning on standard error), served while the
// command runs.
class MetricsFlag {
 public:
  void add(FlagSet& flags);
  // After parsing: an invalid address is the command's error.
  Error check();
  bool enabled() const { return address_.has_value(); }
  // A readiness link for the endpoint when the command has none.
  std::shared_ptr<ServiceReadiness> readinessFor(std::shared_ptr<ServiceReadiness> existing) const;
  // Listens and serves until ctx ends or the result goes; nothing when off.
  Result<std::unique_ptr<MetricsServer>> serve(const ContextPtr& ctx,
                                               std::shared_ptr<ServiceReadiness> readiness) const;

 private:
  std::string text_;
  std::optional<MetricsAddress> address_;
};

}  // namespace halvern
