#include "private/serve_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <ctime>

#include "api/api_client.hpp"
#include "api/auth_errors.hpp"
#include "channel/envelope.hpp"
#include "channel/liveness.hpp"
#include "cli/console.hpp"
#include "cli/json_convert.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "meter/path_counters.hpp"
#include "meter/traffic_meter.hpp"
#include "state/session_state.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace json = boost::json;

RegisterResult registerResultFrom(const json::value& message) {
  const json::value* ok = member(message, kOkKey);
  if (!ok || !ok->is_bool()) return {};
  if (ok->get_bool()) return {RegisterResult::Kind::accepted, ""};
  return {RegisterResult::Kind::refused, asString(message, kErrorKey)};
}

std::string shortLivedChannelsWarning(const std::string& machineID) {
  return "the server ended the private control channel right after opening it " + std::to_string(kShortLivedWarnAfter) +
         " times in a row: another process probably runs with machine ID " + machineID +
         "; give this one its own ID with --machine-id <id> or \"id\" under \"machine\" in halvern.yaml\n";
}

PrivateServeRuntime::PrivateServeRuntime(CommandEnv& env) : env(env) {}

void PrivateServeRuntime::setState(const std::string& state) {
  if (meter) meter->setState(state);
  readiness.setAlive(state == "connected");
}

void PrivateServeRuntime::logWarn(std::string_view text, const LogFacts& facts) {
  logStderr(meter.get(), colors().warn, text, facts);
}

json::value PrivateServeRuntime::registerMessage() const {
  json::value candidates = json::array{};
  json::object peer{{"protocol", ""}, {"spki_sha256", ""}};
  if (direct) {
    candidates = candidatesToJSON(direct->candidates());
    DirectPeer p = direct->peer();
    peer = json::object{{"protocol", p.Protocol}, {"spki_sha256", p.SPKISHA256}};
  }
  std::vector<std::pair<std::string, const PrivateServiceEntry*>> byName;
  for (const auto& [id, entry] : services) byName.emplace_back(id, &entry);
  std::stable_sort(byName.begin(), byName.end(),
                   [](const auto& a, const auto& b) { return a.second->Name < b.second->Name; });
  json::array list;
  for (const auto& [id, entry] : byName) {
    list.push_back(json::object{
        {"service_id", id},
        {"service_name", entry->Name},
        {"protocol", firstNonEmpty(entry->Protocol, "tcp")},
        {"local_host", firstNonEmpty(entry->LocalHost, "127.0.0.1")},
        {"local_port", entry->LocalPort},
        {"direct_candidates", candidates},
        {"direct_peer", peer},
    });
  }
  return json::object{{kTypeKey, kRegisterType},
                      {"machine_id", machineID},
                      {"machine_name", machineName},
                      {"client_version", kClientVersion},
                      {"services", std::move(list)}};
}

asio::awaitable<Error> PrivateServeRuntime::registerServices() {
  auto conn = ws;
  if (!conn) co_return makeError("private control connection is not open");
  registeredCandidates = candidatesVersion;
  json::value message = registerMessage();
  co_return co_await conn->sendJSON(message);
}

PrivateRuntimeStatus PrivateServeRuntime::statusSnapshot() {
  PrivateRuntimeStatus status;
  MeterSnapshot snap;
  // With the meter mode "off", taking a snapshot also ticks the meter, so this is not a pure read.
  // In the other modes renderPrivateMeter runs and the meter is only looked at.
  if (meter) snap = meterMode == "off" ? meter->tick() : meter->snapshot();
  status.UpdatedAt = static_cast<std::int64_t>(std::time(nullptr));
  status.PID = static_cast<int>(::getpid());
  status.Mode = kServeMode;
  status.State = snap.state;
  status.MachineID = machineID;
  status.MachineName = machineName;
  for (const auto& [id, entry] : services) status.ServiceIDs.push_back(id);
  status.ServiceCount = static_cast<int>(status.ServiceIDs.size());
  status.ActiveDirect = direct ? direct->activeCount() : 0;
  status.ActiveRelay = relays ? static_cast<int>(relays->size()) : 0;
  status.ActiveConnections = status.ActiveDirect + status.ActiveRelay;
  status.SentTotal = snap.sentTotal;
  status.RecvTotal = snap.recvTotal;
  status.SendRate = snap.sendRate;
  status.RecvRate = snap.recvRate;
  status.ClientVersion = kClientVersion;
  status.ConfigPath = configPath;
  return status;
}

asio::awaitable<void> PrivateServeRuntime::writeStatusSnapshot() {
  if (!meter) co_return;
  // Taken here on the event loop thread, so the pool thread touches only path and status. Both
  // live in this coroutine's frame, which outlasts the awaited write, so capturing them by
  // reference works.
  PrivateRuntimeStatus status = statusSnapshot();
  std::string path = configPath;
  // A failed write is tried again on the next tick.
  auto save = [&path, &status]() -> Error { return savePrivateRuntimeStatus(path, status); };
  (void)co_await env.pool.run(save);
}

asio::awaitable<void> PrivateServeRuntime::writeStatusLoop(ContextPtr ctx) {
  auto self = shared_from_this();
  while (true) {
    // Writing comes before sleeping, so the first write needs no tick. The loop is left only at
    // the sleep, after a write in progress has finished.
    co_await writeStatusSnapshot();
    bool ticked = co_await sleepFor(ctx, statusInterval);
    if (!ticked) co_return;
  }
}

std::vector<std::string> PrivateServeRuntime::meterLines(const std::string& state, std::uint64_t sent,
                                                         std::uint64_t received, double sendRate,
                                                         double recvRate) const {
  const Palette& c = colors();
  return {
      c.label + "Mode:" + c.reset + " " + kServeMode,
      c.label + "Machine:" + c.reset + " " + machineName + " (" + machineID + ")",
      c.label + "State:" + c.reset + " " + state,
      c.label + "Traffic:" + c.reset + " up " + formatBytes(sendRate) + "/s down " + formatBytes(recvRate) +
          "/s sent " + formatBytes(static_cast<double>(sent)) + " recv " + formatBytes(static_cast<double>(received)),
  };
}

asio::awaitable<Error> PrivateServeRuntime::runControlLoop(ContextPtr ctx, std::string sessionFileKey) {
  auto self = shared_from_this();
  auto lease = PrivateAuthorizationLease::create(ctx, leaseDuration);
  ContextPtr leaseCtx = lease->context();
  // Without a valid lease no direct connection may be accepted.
  leaseCtx->onDone([self] {
    if (self->direct) self->direct->close();
  });
  struct OnReturn {
    PrivateServeRuntime* runtime;
    std::shared_ptr<PrivateAuthorizationLease> lease;
    ~OnReturn() {
      if (runtime->direct) runtime->direct->close();
      lease->close();
    }
  } onReturn{this, lease};

  std::string label = machineName + "-private";
  ReconnectPolicy policy;
  policy.afterLoss = ReconnectPolicy::AfterLoss::waitIfShortLived;
  policy.initialDelay = initialDelay;
  policy.settled = settledChannel;
  ControlChannel::Hooks hooks;
  hooks.opened = [this](ControlSession& session) { return onChannelOpened(session); };
  hooks.dialFailed = [this](const Error& err) {
    logWarn("private control connect failed: " + err.message() + "\n");
    pathCounters().reconnectsRefused.fetch_add(1, std::memory_order_relaxed);
  };
  hooks.lost = [this](const Error& err, const ReconnectWaits& waits) { onChannelLost(err, waits); };
  hooks.readFailed = [](const Error& err, int closeCode) {
    if (closeCode == kRevokedCloseCode) return makeTerminalAuthError(kRevokedMessage);
    return classifyTerminalAuthError(err);
  };
  // A runtime that ends takes its relayed streams along, and their far ends
  // hear of it first (the channel writes in order).
  hooks.stopping = [this] { return relays->closeAllAndReport(); };
  ControlChannel::Dial dial = [this, sessionFileKey, label](ContextPtr dialCtx) {
    return dialChannel(std::move(dialCtx), sessionFileKey, label);
  };
  ControlChannel channel(std::move(dial), policy, std::move(hooks));
  channel.passOverUndecodable();
  channel.recordRoundTrips(&pathCounters().controlRTTNanos);
  routeRelayMessages(channel, relays);
  channel.on(kRegisterResultType,
             [this, lease](ControlSession&, json::value& message) { return handleRegisterResult(message, lease); });
  channel.on(kDirectAuthorizeType, [this](ControlSession&, json::value& message) -> asio::awaitable<Error> {
    if (direct) direct->authorize(directAuthorizationFrom(message));
    co_return Error{};
  });
  // Relayed streams outlive a channel: they live as long as the lease.
  channel.on(kRelayOpenType, [this, leaseCtx](ControlSession&, json::value& message) -> asio::awaitable<Error> {
    leaseCtx->spawn(handleRelayOpen(leaseCtx, std::move(message)));
    co_return Error{};
  });
  Error err = co_await channel.run(leaseCtx);
  if (err) co_return err;
  co_return ctx->done() ? Error{} : leaseCtx->cause();
}

asio::awaitable<Result<std::shared_ptr<AgentWS>>> PrivateServeRuntime::dialChannel(ContextPtr ctx,
                                                                                   std::string sessionFileKey,
                                                                                   std::string label) {
  auto self = shared_from_this();
  setState("connecting");
  auto dialed = co_await connectAgentWSContext(env.pool, ctx, opts.Server, opts.Token, sessionFileKey, label);
  if (!dialed) co_return classifyTerminalAuthError(dialed.error());
  co_return dialed;
}

asio::awaitable<Error> PrivateServeRuntime::onChannelOpened(ControlSession& session) {
  auto self = shared_from_this();
  auto conn = session.channel;
  ws = conn;
  // A server that greets with another session no longer knows the relayed
  // streams of the old one: nothing will arrive for them again.
  if (!lastSession_.empty() && conn->sessionID != lastSession_) relays->endAll();
  lastSession_ = conn->sessionID;
  if (Error err = co_await registerServices()) co_return err;
  session.spawnTracked(refreshRegistrations(session.ctx, conn));
  co_return Error{};
}

void PrivateServeRuntime::onChannelLost(const Error& err, const ReconnectWaits& waits) {
  setState("reconnecting");
  logWarn("private control connection lost: " + err.message() + "\n", {{"event", "reconnecting"}});
  pathCounters().reconnectsLost.fetch_add(1, std::memory_order_relaxed);
  // Channels that end right after their hello, again and again, are most
  // likely another process with this machine ID: said once a run of them.
  if (waits.shortLivedInARow() == kShortLivedWarnAfter) logWarn(shortLivedChannelsWarning(machineID));
}

asio::awaitable<Error> PrivateServeRuntime::handleRegisterResult(const json::value& message,
                                                                 std::shared_ptr<PrivateAuthorizationLease> lease) {
  RegisterResult result = registerResultFrom(message);
  if (result.kind == RegisterResult::Kind::refused) {
    co_return classifyTerminalAuthError(makeError("private register failed: " + terminalSafe(result.error)));
  }
  if (result.kind == RegisterResult::Kind::malformed || !lease->renew()) co_return authorizationExpired();
  setState("connected");
  co_return Error{};
}

void PrivateServeRuntime::noteCandidatesChanged() {
  ++candidatesVersion;
  if (wakeRefresh_) wakeRefresh_();
}

asio::awaitable<void> PrivateServeRuntime::refreshRegistrations(ContextPtr ctx, std::shared_ptr<AgentWS> conn) {
  auto self = shared_from_this();
  // New candidates are registered at once: until then every new connection
  // is offered the old addresses.
  Wakeup wake(co_await asio::this_coro::executor);
  wakeRefresh_ = [&wake] { wake.notify(); };
  ScopedHook stop(ctx, [&wake] { wake.notify(); });
  struct Unhook {
    PrivateServeRuntime* runtime;
    ~Unhook() { runtime->wakeRefresh_ = nullptr; }
  } unhook{this};
  auto due = std::chrono::steady_clock::now() + refreshInterval;
  while (true) {
    while (!ctx->done() && candidatesVersion == registeredCandidates && std::chrono::steady_clock::now() < due) {
      co_await wake.waitFor(due - std::chrono::steady_clock::now());
    }
    if (ctx->done()) co_return;
    registeredCandidates = candidatesVersion;
    json::value message = registerMessage();
    Error err = co_await conn->sendJSON(message);
    if (ctx->done()) co_return;
    if (err) {
      logWarn("private refresh register failed: " + err.message() + "\n");
      conn->conn->closeNow();
      co_return;
    }
    due = std::chrono::steady_clock::now() + refreshInterval;
  }
}

asio::awaitable<void> PrivateServeRuntime::sendText(std::string text) {
  // Streams outlive a control connection: they use the current one.
  if (auto conn = ws) (void)co_await conn->conn->send(std::move(text));
}

asio::awaitable<Error> runConfiguredPrivateServe(CommandEnv& env, ContextPtr ctx, Options opts, std::string configPath,
                                                 AppConfig cfg, std::string meterMode, DirectServerStarter startDirect,
                                                 ReadinessPart readiness) {
  auto machineID = resolveMachineID(cfg);
  if (!machineID) co_return machineID.error();
  auto rt = std::make_shared<PrivateServeRuntime>(env);
  rt->opts = opts;
  rt->configPath = configPath;
  rt->machineID = *machineID;
  rt->machineName = resolveMachineName(cfg);
  rt->meter = std::make_shared<TrafficMeter>(terminalSupportsPinnedMeter());
  rt->meter->setState("idle");
  configureMeter(rt->meter.get(), meterMode);
  rt->meterMode = meterMode;
  rt->readiness = std::move(readiness);
  rt->services = normalizeServiceEntries(rt->machineID, cfg.Services);
  std::weak_ptr<PrivateServeRuntime> weak = rt;
  rt->relays = std::make_shared<RelayStreams>(rt->meter, [weak](std::string text) -> asio::awaitable<void> {
    if (auto s = weak.lock()) co_await s->sendText(std::move(text));
  });
  if (cfg.Defaults.StunServers.empty()) {
    std::vector<std::string> none;
    cfg.Defaults.StunServers = co_await serverStunServers(env, opts.Server, opts.Token, none);
  }
  rt->cfg = cfg;
  if (startDirect) {
    ServiceLookup lookup = [rt]() -> const ServiceTable& { return rt->currentServices(); };
    auto started = co_await startDirect(ctx, lookup, rt->meter, cfg.Defaults.StunServers);
    if (!started) co_return started.error();
    rt->direct = *started;
    rt->direct->onCandidatesChanged([weak] {
      if (auto s = weak.lock()) s->noteCandidatesChanged();
    });
  }
  struct CloseDirect {
    std::shared_ptr<PrivateServeRuntime> rt;
    ~CloseDirect() {
      if (rt->direct) rt->direct->close();
    }
  } closeDirect{rt};

  // The display and the status file live until the runtime returns.
  auto tasks = Context::withCancel(ctx);
  if (meterMode != "off") {
    rt->setState("starting");
    tasks->spawn(renderPrivateMeter(tasks, rt->meter,
                                    [weak](const std::string& state, std::uint64_t sent, std::uint64_t received, int,
                                           double sendRate, double recvRate) {
                                      auto s = weak.lock();
                                      if (!s) return std::vector<std::string>{};
                                      auto lines = s->meterLines(state, sent, received, sendRate, recvRate);
                                      s->readiness.setSummary(join(lines, " | "));
                                      return lines;
                                    }));
  }
  auto statusEnd = spawnTracked(tasks, rt->writeStatusLoop(tasks));
  std::string key = makeSessionFileKey(opts.Token, {"private-serve", rt->machineID});
  logStdout(nullptr, colors().green,
            "serving " + std::to_string(rt->services.size()) + " private service(s) as " + rt->machineName + " (" +
                rt->machineID + ")\n",
            {{"event", "serving"}, {"machine", rt->machineName}, {"machine_id", rt->machineID}});
  // The server's socket is gathered once: its mapping does not change later.
  if (rt->direct) logStdout(nullptr, colors().green, natMappingLine(rt->direct->natMapping()) + "\n");
  Error result = co_await rt->runControlLoop(ctx, key);
  tasks->cancel();
  rt->relays->closeAll();
  if (meterMode != "off") rt->meter->finish();
  // The last snapshot is written after any the loop still had in hand.
  co_await statusEnd->wait();
  co_await rt->writeStatusSnapshot();
  co_return result;
}

}  // namespace halvern
