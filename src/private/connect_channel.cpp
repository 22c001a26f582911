// The connect runtime's control channel: read while it lasts, reopened when
// it is lost, so that relayed connections work again after a server restart
// or a dead path instead of failing for the rest of the run.
#include <utility>

#include "api/auth_errors.hpp"
#include "channel/liveness.hpp"
#include "meter/path_counters.hpp"
#include "private/connect_runtime.hpp"

namespace halvern {

inline constexpr const char* kChannelLost = "private control connection lost";
// How long a message sent on a channel may go unconfirmed: a channel is lost
// after kChannelSilenceLimit without a frame, and the last frame that came
// (a pong at the latest) answers a ping sent up to one interval and its
// write limit before it; everything written before that ping has arrived.
inline constexpr auto kUnconfirmedSendWindow = kChannelSilenceLimit + kKeepaliveInterval + kPingWriteTimeout;
// Bounds the record of recent ends under heavy churn.
inline constexpr std::size_t kRecentEndsKept = 4096;

void PrivateConnectRuntime::noteStreamEnded(const std::string& id) {
  // Without a channel the end was never sent; streams opened then never
  // reached the hosting side, and the lost channel's are taken by channelLost.
  if (!ws) return;
  auto now = std::chrono::steady_clock::now();
  while (!recentEnds_.empty() &&
         (recentEnds_.size() >= kRecentEndsKept || now - recentEnds_.front().first > kUnconfirmedSendWindow)) {
    recentEnds_.pop_front();
  }
  recentEnds_.emplace_back(now, id);
}

asio::awaitable<void> PrivateConnectRuntime::reportEndedStreams(std::shared_ptr<AgentWS> channel) {
  auto self = shared_from_this();
  auto ids = std::exchange(unreportedEnds_, {});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (Error failed = co_await channel->conn->send(relayClosedText(ids[i]))) {
      unreportedEnds_.insert(unreportedEnds_.end(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids.end());
      co_return;
    }
    noteStreamEnded(ids[i]);
  }
}

void PrivateConnectRuntime::channelLost() {
  auto now = std::chrono::steady_clock::now();
  for (const auto& [at, id] : recentEnds_) {
    if (now - at <= kUnconfirmedSendWindow) unreportedEnds_.push_back(id);
  }
  recentEnds_.clear();
  ws.reset();
  readiness.setAlive(false);
  for (auto& id : relays->endAll()) unreportedEnds_.push_back(id);
  for (auto& [id, waiter] : waiters) {
    if (waiter->result) continue;
    waiter->result = RelayOpenResult{false, kChannelLost};
    waiter->wake.notify();
  }
}

void PrivateConnectRuntime::channelOpened(std::shared_ptr<AgentWS> channel) {
  ws = std::move(channel);
  readiness.setAlive(true);
  channelOpened_.notify();
}

asio::awaitable<std::shared_ptr<AgentWS>> PrivateConnectRuntime::waitForChannel(
    ContextPtr ctx, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  ScopedHook wakeOnEnd(ctx, [self] { self->channelOpened_.notify(); });
  while (!ws && !ctx->done() && std::chrono::steady_clock::now() < deadline) {
    co_await channelOpened_.waitUntil(deadline);
  }
  co_return ctx->done() ? nullptr : ws;
}

asio::awaitable<void> PrivateConnectRuntime::channelLoop(ContextPtr ctx, std::string sessionFileKey, std::string label,
                                                         std::function<void(Error)> onFatal) {
  auto self = shared_from_this();
  ControlChannel::Dial dial = [this, sessionFileKey, label](ContextPtr dialCtx) {
    return dialChannel(std::move(dialCtx), sessionFileKey, label);
  };
  ReconnectPolicy policy;
  policy.afterLoss = ReconnectPolicy::AfterLoss::redialAtOnce;
  ControlChannel::Hooks hooks;
  hooks.opened = [this](ControlSession& session) { return onChannelOpened(session.channel); };
  hooks.ended = [this] { channelLost(); };
  hooks.readFailed = [](const Error& err, int) { return classifyTerminalAuthError(err); };
  hooks.lost = [this](const Error& err, const ReconnectWaits&) {
    logWarn(std::string(kChannelLost) + ": " + err.message() + "\n", {{"event", "reconnecting"}});
    pathCounters().reconnectsLost.fetch_add(1, std::memory_order_relaxed);
  };
  hooks.dialFailed = [this](const Error& err) {
    logWarn("private control connect failed: " + err.message() + "\n");
    pathCounters().reconnectsRefused.fetch_add(1, std::memory_order_relaxed);
  };
  ControlChannel channel(std::move(dial), policy, std::move(hooks));
  channel.passOverUndecodable();
  channel.recordRoundTrips(&pathCounters().controlRTTNanos);
  routeRelayMessages(channel, relays);
  channel.on(kRelayOpenedType,
             [this](ControlSession&, boost::json::value& message) { return handleRelayOpened(message); });
  auto first = ws;
  Error fatal = co_await channel.run(ctx, std::move(first));
  if (fatal) onFatal(fatal);
}

asio::awaitable<Result<std::shared_ptr<AgentWS>>> PrivateConnectRuntime::dialChannel(ContextPtr ctx,
                                                                                     std::string sessionFileKey,
                                                                                     std::string label) {
  auto self = shared_from_this();
  auto dialed = co_await connectAgentWSContext(env.pool, ctx, opts.Server, opts.Token, sessionFileKey, label);
  if (!dialed) co_return classifyTerminalAuthError(dialed.error());
  co_return dialed;
}

asio::awaitable<Error> PrivateConnectRuntime::onChannelOpened(std::shared_ptr<AgentWS> channel) {
  channelOpened(channel);
  co_await reportEndedStreams(channel);
  co_return Error{};
}

}  // namespace halvern
