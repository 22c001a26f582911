// The hosting side of relayed streams: an open dials the service's local
// address that the server added to it, then the stream's bytes travel in
// "private_relay_data" until either side closes.
#include <cmath>

#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/strings.hpp"
#include "meter/path_counters.hpp"
#include "private/private_messages.hpp"
#include "private/serve_runtime.hpp"

namespace halvern {

namespace json = boost::json;

RelayOpenTarget relayOpenTarget(const json::value& message) {
  // A missing or null host is blank, not the text "<nil>".
  const json::value* host = member(message, kLocalHostKey);
  double port = asFloat(message, kLocalPortKey);
  // Out of int's range is as unusable as any other bad port.
  return RelayOpenTarget{firstNonEmpty(host && !host->is_null() ? asString(host) : "", "127.0.0.1"),
                         std::isfinite(port) && std::fabs(port) < 1e9 ? static_cast<int>(port) : 0};
}

asio::awaitable<void> PrivateServeRuntime::handleRelayOpen(ContextPtr ctx, json::value message) {
  auto self = shared_from_this();
  std::string id = asString(message, kConnectionIDKey);
  RelayOpenTarget target = relayOpenTarget(message);
  auto dialed = co_await dialLocalTCP(ctx->executor(), target.host, target.port);
  if (!dialed) {
    pathCounters().connectionFailed(TrafficPath::relay);
    json::value refused = json::object{
        {kTypeKey, kRelayOpenedType}, {kConnectionIDKey, id}, {kOkKey, false}, {kErrorKey, dialed.error().message()}};
    std::string text = encodeMessage(refused);
    co_await sendText(std::move(text));
    co_return;
  }
  auto local = std::make_shared<LocalTCPConn>(std::move(*dialed));
  relays->add(id, local);
  CountedConnection counted(TrafficPath::relay);
  json::value opened = json::object{{kTypeKey, kRelayOpenedType}, {kConnectionIDKey, id}, {kOkKey, true}};
  std::string text = encodeMessage(opened);
  co_await sendText(std::move(text));
  relays->startWriter(ctx, id, local);
  co_await relays->pumpLocalReads(ctx, id, local, RelayStreams::StopCheck::context);
  co_await relays->finish(id, local);
}

}  // namespace halvern
