#include "private/serve_workers.hpp"

#include <deque>

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "core/wakeup.hpp"
#include "meter/traffic_meter.hpp"
#include "state/session_state.hpp"
#include "tunnel/tunnel_commands.hpp"

namespace halvern {

namespace {

// The results of the workers in the order they end.
struct WorkerResults {
  explicit WorkerResults(const asio::any_io_executor& ex) : wake(ex) {}
  Wakeup wake;
  std::deque<Error> results;
};

// Taking the worker by value keeps the function and its captures alive in this frame while its
// coroutine runs. The result is queued before the notify, so the woken reader finds it.
asio::awaitable<void> runWorker(ServeWorker worker, ContextPtr ctx, std::shared_ptr<WorkerResults> out) {
  Error err = co_await worker(ctx);
  out->results.push_back(err);
  out->wake.notify();
}

}  // namespace

asio::awaitable<Error> runServeWorkers(ContextPtr ctx, std::vector<ServeWorker> workers) {
  if (workers.empty()) co_return Error{};
  auto group = Context::withCancel(ctx);
  auto out = std::make_shared<WorkerResults>(ctx->executor());
  // The workers run in the background context's scope, not the group's: they
  // must finish their own clean-up after the group is cancelled.
  auto runner = Context::background(ctx->executor());
  for (auto& worker : workers) runner->spawn(runWorker(worker, group, out));
  Error first;
  // Counts results, not wake-ups, and looks at the queue before waiting, so several ends behind
  // one notify are all taken. If the first of three workers ends without error and the second then
  // fails, that failure is returned, after the third has ended too.
  for (std::size_t taken = 0; taken < workers.size();) {
    if (out->results.empty()) {
      co_await out->wake.wait();
      continue;
    }
    Error err = out->results.front();
    out->results.pop_front();
    ++taken;
    if (err && !first) first = err;
    group->cancel();
  }
  co_return first;
}

std::shared_ptr<TunnelSession> newPublicServiceSession(CommandEnv& env, const Options& opts,
                                                       const std::string& configPath, const std::string& meterMode,
                                                       const PrivateServiceEntry& entry, ReadinessPart readiness) {
  TunnelSessionOptions tunnel;
  std::string mode = meterMode == "auto" ? "plain" : meterMode;
  if (mode != "off") {
    tunnel.meter = std::make_shared<TrafficMeter>(terminalSupportsPinnedMeter());
    tunnel.meter->setState("idle");
    configureMeter(tunnel.meter.get(), mode);
  }
  tunnel.opts = opts;
  tunnel.readiness = std::move(readiness);
  tunnel.accessMode = firstNonEmpty(entry.Access, "public");
  tunnel.allowedSources = entry.Allow;
  tunnel.insecureLocalTLS = entry.InsecureLocalTLS;
  tunnel.sessionFileKey = makeSessionFileKey(opts.Token, {"yaml-public", configPath, entry.Name});
  tunnel.clientLabel = entry.Name;
  if (entry.Protocol == "tcp") {
    tunnel.tcpLocalHost = entry.LocalHost;
    tunnel.tcpLocalPort = entry.LocalPort;
    tunnel.tcpSubdomain = entry.Subdomain;
  } else {
    tunnel.httpLocalURL = entry.LocalURL;
    tunnel.httpSubdomain = entry.Subdomain.empty() ? randomSubdomain() : entry.Subdomain;
  }
  if (entry.InsecureLocalTLS) {
    logStderr(nullptr, colors().warn,
              "Warning: local TLS certificate verification is disabled for service " + entry.Name + ".\n",
              {{"service", entry.Name}});
  }
  return std::make_shared<TunnelSession>(env, std::move(tunnel));
}

}  // namespace halvern
