// The connecting side of relayed streams: the open goes out with the
// target's service ID, the answer comes back through the read loop, then the
// local connection's bytes travel in "private_relay_data" both ways.
#include "channel/data_message.hpp"
#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/strings.hpp"
#include "meter/path_counters.hpp"
#include "private/connect_runtime.hpp"
#include "private/private_messages.hpp"

namespace halvern {

namespace json = boost::json;
using tcp = asio::ip::tcp;

asio::awaitable<void> PrivateConnectRuntime::handleRelayConn(ContextPtr ctx, std::string id, tcp::socket socket,
                                                             std::string unsent) {
  auto self = shared_from_this();
  auto waiter = std::make_shared<RelayWaiter>(ctx->executor());
  auto local = std::make_shared<LocalTCPConn>(std::move(socket));
  waiters[id] = waiter;
  relays->add(id, local);
  // Every way out: the tables forget the stream, the local connection
  // closes, and the server hears of the end.
  // Counted as failed on every way out before the open is confirmed.
  auto failed = [&] {
    if (!ctx->done()) pathCounters().connectionFailed(TrafficPath::relay);
  };
  auto cleanup = [this, id, local]() -> asio::awaitable<void> {
    waiters.erase(id);
    clearPath(id);
    co_await relays->finish(id, local);
  };

  // The open limit also covers the wait for a channel that is being reopened.
  auto deadline = std::chrono::steady_clock::now() + relayOpenTimeout;
  auto conn = co_await waitForChannel(ctx, deadline);
  if (!conn) {
    if (!ctx->done()) logWarn("relay open timed out\n");
    failed();
    co_await cleanup();
    co_return;
  }
  json::value open =
      json::object{{kTypeKey, kRelayOpenType}, {kConnectionIDKey, id}, {kServiceIDKey, target.ServiceID}};
  if (Error sent = co_await conn->sendJSON(open)) {
    failed();
    co_await cleanup();
    co_return;
  }
  // The answer may already be in: the read loop runs while the open is written.
  if (!waiter->result && !ctx->done()) {
    ScopedHook wakeOnEnd(ctx, [waiter] { waiter->wake.notify(); });
    co_await waiter->wake.waitUntil(deadline);
  }
  waiters.erase(id);
  if (!waiter->result) {
    if (!ctx->done()) logWarn("relay open timed out\n");
    failed();
    co_await cleanup();
    co_return;
  }
  if (!waiter->result->OK) {
    logWarn("relay open failed: " + terminalSafe(waiter->result->ErrorText) + "\n");
    failed();
    co_await cleanup();
    co_return;
  }
  CountedConnection counted(TrafficPath::relay);
  relays->startWriter(ctx, id, local);
  // Read before, for a direct try that was turned away (and counted then).
  for (std::size_t at = 0; at < unsent.size(); at += LocalTCPConn::kReadChunk) {
    std::string chunk =
        encodeDataMessage(kRelayDataType, id, std::string_view(unsent).substr(at, LocalTCPConn::kReadChunk));
    co_await relays->send(std::move(chunk));
  }
  co_await relays->pumpLocalReads(ctx, id, local, RelayStreams::StopCheck::none);
  co_await cleanup();
}

asio::awaitable<Error> PrivateConnectRuntime::handleRelayOpened(const json::value& message) {
  auto it = waiters.find(asString(message, kConnectionIDKey));
  // Only the first answer counts; the waiter is gone after it.
  if (it != waiters.end() && !it->second->result) {
    const json::value* ok = member(message, kOkKey);
    const json::value* error = member(message, kErrorKey);
    RelayOpenResult result{!(ok && ok->is_bool() && !ok->get_bool()), error ? asString(error) : ""};
    it->second->result = result;
    it->second->wake.notify();
  }
  co_return Error{};
}

}  // namespace halvern
