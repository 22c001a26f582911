#include "channel/control_channel.hpp"

#include <utility>

#include "api/auth_errors.hpp"
#include "channel/envelope.hpp"
#include "channel/liveness.hpp"

namespace halvern {

void ControlSession::spawnTracked(asio::awaitable<void> task) {
  tasks_.push_back(halvern::spawnTracked(ctx, std::move(task)));
}

asio::awaitable<void> ControlSession::waitForTasks() {
  for (auto& task : tasks_) co_await task->wait();
}

ControlChannel::ControlChannel(Dial dial, ReconnectPolicy policy, Hooks hooks)
    : dial_(std::move(dial)), policy_(policy), hooks_(std::move(hooks)) {}

asio::awaitable<Error> ControlChannel::run(ContextPtr ctx, std::shared_ptr<AgentWS> first) {
  ReconnectWaits waits(policy_);
  auto channel = std::move(first);
  while (!ctx->done()) {
    if (!channel) {
      auto dialing = dial_(ctx);
      auto dialed = co_await std::move(dialing);
      if (ctx->done()) {
        if (dialed) (*dialed)->conn->closeNow();
        co_return Error{};
      }
      if (!dialed) {
        if (auto terminal = findError<TerminalAuthError>(dialed.error())) co_return terminal;
        if (hooks_.dialFailed) hooks_.dialFailed(dialed.error());
        bool waited = co_await sleepFor(ctx, waits.afterFailedDial());
        if (!waited) co_return Error{};
        continue;
      }
      channel = *dialed;
    }
    auto openedAt = std::chrono::steady_clock::now();
    auto serving = serve(ctx, std::exchange(channel, nullptr));
    Error lost = co_await std::move(serving);
    if (ctx->done()) co_return Error{};
    if (hooks_.ended) hooks_.ended();
    if (auto terminal = findError<TerminalAuthError>(lost)) co_return terminal;
    auto wait = waits.afterLoss(std::chrono::steady_clock::now() - openedAt);
    if (hooks_.lost) hooks_.lost(lost, waits);
    if (wait == ReconnectWaits::Duration{}) continue;
    bool waited = co_await sleepFor(ctx, wait);
    if (!waited) co_return Error{};
  }
  co_return Error{};
}

asio::awaitable<Error> ControlChannel::serve(ContextPtr ctx, std::shared_ptr<AgentWS> channel) {
  // The channel's tasks live in their own scope, ended when it is; a stop
  // does not cut its read short, which would leave no way to say goodbye.
  ControlSession session(channel, Context::background(ctx->executor()));
  struct End {
    ControlSession& session;
    ~End() {
      session.ctx->cancel();
      session.channel->conn->closeNow();
    }
  } end{session};

  Error err;
  if (hooks_.opened) {
    auto opening = hooks_.opened(session);
    err = co_await std::move(opening);
  }
  if (ctx->done()) {
    // Greeted: the close frame goes out, once the greeting has returned.
    co_await sayGoodbye(channel);
    co_return Error{};
  }
  if (!err) {
    session.ctx->spawn(keepChannelAlive(session.ctx, channel->conn, roundTrips_));
    // A stop says goodbye on the open channel: the close frame, whose answer
    // (or the close's own time limit) ends the pending read.
    auto closing = Context::background(ctx->executor());
    std::shared_ptr<TaskEnd> goodbye;
    ScopedHook onStop(
        ctx, [this, closing, channel, &goodbye] { goodbye = halvern::spawnTracked(closing, sayGoodbye(channel)); });
    auto reading = readMessages(session, ctx);
    err = co_await std::move(reading);
    onStop.release();
    if (goodbye) co_await goodbye->wait();
  }
  // A channel that a runtime gives up while it is still open (a refused
  // registration, a message that is not JSON) is closed in order too.
  if (!ctx->done() && !channel->conn->isClosed()) co_await channel->close();
  session.ctx->cancel();
  co_await session.waitForTasks();
  co_return ctx->done() ? Error{} : err;
}

asio::awaitable<Error> ControlChannel::readMessages(ControlSession& session, ContextPtr ctx) {
  auto conn = session.channel->conn;
  while (true) {
    // The text stays in the connection's buffer until the next read.
    auto text = co_await conn->readInPlace();
    if (!text) {
      if (hooks_.readFailed) co_return hooks_.readFailed(text.error(), conn->closeCode());
      co_return text.error();
    }
    bool taken = false;
    if (textHandler_) {
      auto handling = textHandler_(session, *text);
      taken = co_await std::move(handling);
    }
    if (!taken) {
      auto decoded = decodeMessage(*text);
      if (!decoded) {
        if (!passOverUndecodable_) co_return decoded.error();
        continue;
      }
      auto handler = handlers_.find(messageType(*decoded));
      if (handler != handlers_.end()) {
        auto handling = handler->second(session, *decoded);
        Error err = co_await std::move(handling);
        if (err) co_return err;
      }
    }
    if (ctx->done()) co_return Error{};
  }
}

asio::awaitable<void> ControlChannel::sayGoodbye(std::shared_ptr<AgentWS> channel) {
  std::vector<std::string> last;
  if (hooks_.stopping) last = hooks_.stopping();
  for (auto& text : last) (void)co_await channel->conn->send(std::move(text));
  co_await channel->close();
}

}  // namespace halvern
