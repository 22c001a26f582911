// The connect runtime's control channel: read while it lasts, reopened when
// it is lost, so that relayed connections work again after a server restart
// or a dead path instead of failing for the rest of the run.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth_errors.hpp"
#include "channel/liveness.hpp"
#include "core/tasks.hpp"
#include "meter/path_counters.hpp"
#include "private/connect_runtime.hpp"

namespace halvern {

inline constexpr const char* kChannelLost = "private control connection lost";

void PrivateConnectRuntime::channelLost() {
  ws.reset();
  readiness.setAlive(false);
  relays->endAll();
  for (auto& [id, waiter] : waiters) {
    if (waiter->result) continue;
    waiter->result = RelayOpenResult{false, kChannelLost};
    waiter->wake.cancel();
  }
}

void PrivateConnectRuntime::channelOpened(std::shared_ptr<AgentWS> channel) {
  ws = std::move(channel);
  readiness.setAlive(true);
  for (auto& timer : channelWaiters_) timer->cancel();
  channelWaiters_.clear();
}

asio::awaitable<std::shared_ptr<AgentWS>> PrivateConnectRuntime::waitForChannel(
    ContextPtr ctx, std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  while (!ws && !ctx->done() && std::chrono::steady_clock::now() < deadline) {
    auto timer = std::make_shared<asio::steady_timer>(ctx->executor(), deadline);
    channelWaiters_.push_back(timer);
    ScopedHook wakeOnEnd(ctx, [timer] { timer->cancel(); });
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(channelWaiters_, timer);
  }
  co_return ctx->done() ? nullptr : ws;
}

asio::awaitable<void> PrivateConnectRuntime::channelLoop(ContextPtr ctx, std::string sessionFileKey, std::string label,
                                                         std::function<void(Error)> onFatal) {
  auto self = shared_from_this();
  // A stop says goodbye on whichever channel is open then: the close frame,
  // whose answer (or the write limit) ends the pending read.
  auto closing = Context::background(ctx->executor());
  std::shared_ptr<TaskEnd> closed;
  ScopedHook closeOnEnd(ctx, [self, closing, &closed] {
    if (!self->ws) return;
    closed = spawnTracked(closing, [](std::shared_ptr<AgentWS> channel) -> asio::awaitable<void> {
      co_await channel->close();
    }(self->ws));
  });
  while (!ctx->done()) {
    auto conn = ws;
    auto connCtx = Context::withCancel(ctx);
    connCtx->spawn(keepChannelAlive(connCtx, conn->conn));
    Error lost = co_await readLoop(ctx);
    connCtx->cancel();
    if (closed) co_await closed->wait();
    conn->conn->closeNow();
    if (ctx->done()) co_return;
    channelLost();
    lost = classifyTerminalAuthError(lost);
    if (errorAs<TerminalAuthError>(lost)) {
      onFatal(lost);
      co_return;
    }
    logWarnf(std::string(kChannelLost) + ": " + lost.message() + "\n");
    pathCounters().reconnectsLost.fetch_add(1, std::memory_order_relaxed);
    std::chrono::steady_clock::duration delay = kReconnectInitialDelay;
    while (!ws) {
      auto dialed = co_await connectAgentWSContext(env.pool, ctx, opts.Server, opts.Token, sessionFileKey, label);
      if (ctx->done()) {
        if (dialed) (*dialed)->conn->closeNow();
        co_return;
      }
      if (dialed) {
        channelOpened(*dialed);
        break;
      }
      Error err = classifyTerminalAuthError(dialed.error());
      if (errorAs<TerminalAuthError>(err)) {
        onFatal(err);
        co_return;
      }
      logWarnf("private control connect failed: " + err.message() + "\n");
      pathCounters().reconnectsRefused.fetch_add(1, std::memory_order_relaxed);
      bool waited = co_await sleepFor(ctx, delay);
      if (!waited) co_return;
      delay = nextReconnectDelay(delay);
    }
  }
}

}  // namespace halvern
