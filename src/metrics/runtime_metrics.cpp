/*
 * Renders the program's counters as exposition text and implements the flag that serves them.
 * MetricsFlag runs in a fixed order: add registers the flag, check parses its text into address_
 * after parsing, and readinessFor and serve then act on whether address_ is set. The server calls
 * back into renderRuntimeMetrics for each scrape, so nothing is computed between scrapes.
 */
#include "metrics/runtime_metrics.hpp"

#include "api/api_client.hpp"
#include "cli/console.hpp"
#include "core/service_readiness.hpp"
#include "meter/path_counters.hpp"
#include "meter/traffic_meter.hpp"
#include "metrics/exposition.hpp"

namespace halvern {

namespace {

// Relaxed loads suffice because each counter is read by itself; the samples of one scrape may come
// from slightly different moments. A double holds integers exactly up to 2^53.
double load(const std::atomic<std::uint64_t>& v) { return static_cast<double>(v.load(std::memory_order_relaxed)); }
double load(const std::atomic<std::int64_t>& v) { return static_cast<double>(v.load(std::memory_order_relaxed)); }

constexpr TrafficPath kPaths[] = {TrafficPath::publicIngress, TrafficPath::direct, TrafficPath::relay};

// The enum's value is the position in the per-path arrays of PathCounters, so the two must be kept
// in step.
std::size_t index(TrafficPath path) { return static_cast<std::size_t>(path); }

}  // namespace

std::string renderRuntimeMetrics(const PathCounters& c, const ServiceReadiness* readiness) {
  Exposition e;
  e.family("halvern_build_info", "gauge", "The running halvern's version; always 1.");
  e.sample("halvern_build_info", {{"version", kClientVersion}}, 1);

  e.family("halvern_bytes_total", "counter",
           "Bytes forwarded: in from the far end, out to it, by path (public ingress, direct, relayed).");
  for (auto path : kPaths) {
    e.sample("halvern_bytes_total", {{"direction", "in"}, {"path", trafficPathLabel(path)}},
             load(c.bytesIn[index(path)]));
    e.sample("halvern_bytes_total", {{"direction", "out"}, {"path", trafficPathLabel(path)}},
             load(c.bytesOut[index(path)]));
  }
  e.family("halvern_connections_active", "gauge", "Connections open now, by path.");
  for (auto path : kPaths) {
    e.sample("halvern_connections_active", {{"path", trafficPathLabel(path)}}, load(c.connectionsActive[index(path)]));
  }
  e.family("halvern_connections_total", "counter", "Connections by path and how they opened.");
  for (auto path : kPaths) {
    e.sample("halvern_connections_total", {{"path", trafficPathLabel(path)}, {"result", "opened"}},
             load(c.connectionsOpened[index(path)]));
    e.sample("halvern_connections_total", {{"path", trafficPathLabel(path)}, {"result", "failed"}},
             load(c.connectionsFailed[index(path)]));
  }

  e.family("halvern_http_requests_total", "counter", "Public HTTP requests answered, by status code.");
  // The array index is the status code itself. Codes never seen are left out, so three 404 replies
  // and nothing else yield a single sample, code="404" with 3.
  for (std::size_t code = 0; code < c.httpRequests.size(); ++code) {
    double n = load(c.httpRequests[code]);
    if (n > 0) e.sample("halvern_http_requests_total", {{"code", std::to_string(code)}}, n);
  }
  e.family("halvern_http_request_duration_seconds", "histogram",
           "Time from a public HTTP request's arrival to its reply from the local service.");
  std::vector<double> bounds(kHTTPDurationBuckets.begin(), kHTTPDurationBuckets.end());
  std::vector<double> counts;
  double inBuckets = 0;
  // The buckets hold separate counts, not running totals, so their sum is the number of requests
  // that fell within a bound.
  for (const auto& b : c.httpDurationBuckets) {
    counts.push_back(load(b));
    inBuckets += counts.back();
  }
  double count = load(c.httpDurationCount);
  // The extra last entry is for requests slower than the highest bound: with 10 in total and 7 in
  // the buckets it is 3. Requests counted while these loads run can make the sum exceed the total,
  // and the difference is then held at 0, not negative.
  counts.push_back(count > inBuckets ? count - inBuckets : 0);
  // The sum is kept in nanoseconds and exported in seconds: 2500000000 becomes 2.5.
  e.histogram("halvern_http_request_duration_seconds", bounds, counts, load(c.httpDurationNanos) / 1e9);

  e.family("halvern_direct_attempts_total", "counter", "Direct tries of connect's connections, by how they ended.");
  for (std::size_t r = 0; r < kDirectAttemptResultCount; ++r) {
    e.sample("halvern_direct_attempts_total", {{"result", directAttemptLabel(static_cast<DirectAttemptResult>(r))}},
             load(c.directAttempts[r]));
  }

  e.family("halvern_reconnects_total", "counter",
           "Control channel reopenings: after an open channel was lost, or after a failed reopening.");
  e.sample("halvern_reconnects_total", {{"reason", "connection_lost"}}, load(c.reconnectsLost));
  e.sample("halvern_reconnects_total", {{"reason", "connect_failed"}}, load(c.reconnectsRefused));

  e.family("halvern_control_channel_up", "gauge",
           "1 while every control channel of this command is up and registered, 0 otherwise.");
  // An empty reason means ready and gives 1; a null readiness gives 0.
  e.sample("halvern_control_channel_up", readiness && readiness->notReadyReason().empty() ? 1 : 0);
  std::int64_t rtt = c.controlRTTNanos.load(std::memory_order_relaxed);
  // A negative value stands for no measurement, and the whole family is then absent, since a 0
  // would read as a real round trip.
  if (rtt >= 0) {
    e.family("halvern_control_rtt_seconds", "gauge", "The last round trip of a control channel's liveness check.");
    e.sample("halvern_control_rtt_seconds", static_cast<double>(rtt) / 1e9);
  }
  return e.text();
}

// The flag set receives the address of text_, so this object must stay in place until the flags
// have been parsed.
void MetricsFlag::add(FlagSet& flags) { flags.stringFlag(kMetricsFlag, &text_, "", kMetricsFlagHelp); }

// An empty text is no error and leaves address_ unset, which is what enabled() reports as off. A
// failed parse leaves it unset too.
Error MetricsFlag::check() {
  if (text_.empty()) return {};
  auto parsed = parseMetricsAddress(text_);
  if (!parsed) return parsed.error();
  if (!parsed->loopback) logStderr(nullptr, colors().warn, metricsExposedWarning(*parsed) + "\n");
  address_ = *parsed;
  return {};
}

// Needs check() to have run, as enabled() depends on it. The caller's own link is returned
// untouched; a silent one is made only when the endpoint is on and there is none, so the result
// may be null.
std::shared_ptr<ServiceReadiness> MetricsFlag::readinessFor(std::shared_ptr<ServiceReadiness> existing) const {
  if (existing || !enabled()) return existing;
  return ServiceReadiness::silent();
}

Result<std::unique_ptr<MetricsServer>> MetricsFlag::serve(const ContextPtr& ctx,
                                                          std::shared_ptr<ServiceReadiness> readiness) const {
  // A null server inside a successful result means the flag is off; callers must tell it from an
  // error.
  if (!address_) return std::unique_ptr<MetricsServer>();
  MetricsRoutes routes;
  // Both functions hold the shared pointer, which keeps the readiness alive as long as the
  // server's routes. With a null one, /readyz answers 503 with "starting".
  routes.metrics = [readiness] { return renderRuntimeMetrics(pathCounters(), readiness.get()); };
  routes.notReady = [readiness] { return readiness ? readiness->notReadyReason() : std::string("starting"); };
  return MetricsServer::start(ctx, *address_, std::move(routes));
}

}  // namespace halvern
