// The hosting side of relayed streams: an open dials the service's local
// address that the server added to it, then the stream's bytes travel in
// "private_relay_data" until either side closes.
#include <cmath>

#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/strings.hpp"
#include "private/serve_runtime.hpp"

namespace halvern {

namespace json = boost::json;

asio::awaitable<void> PrivateServeRuntime::handleRelayOpen(ContextPtr ctx, json::value message) {
  auto self = shared_from_this();
  std::string id = asString(message, "connection_id");
  // A missing or null host is blank, not the text "<nil>".
  const json::value* hostValue = member(message, "local_host");
  std::string host = firstNonEmpty(hostValue && !hostValue->is_null() ? asString(hostValue) : "", "127.0.0.1");
  double portValue = asFloat(message, "local_port");
  int port = std::isfinite(portValue) && std::fabs(portValue) < 1e9 ? static_cast<int>(portValue) : 0;
  auto dialed = co_await dialLocalTCP(ctx->executor(), host, port);
  if (!dialed) {
    json::value refused = json::object{
        {"type", kRelayOpenedType}, {"connection_id", id}, {"ok", false}, {"error", dialed.error().message()}};
    co_await sendText(encodeMessage(refused));
    co_return;
  }
  auto local = std::make_shared<LocalTCPConn>(std::move(*dialed));
  relays->add(id, local);
  json::value opened = json::object{{"type", kRelayOpenedType}, {"connection_id", id}, {"ok", true}};
  co_await sendText(encodeMessage(opened));
  relays->startWriter(ctx, id, local);
  co_await relays->pumpLocalReads(ctx, id, local, RelayStreams::StopCheck::context);
  co_await relays->finish(id, local);
}

}  // namespace halvern
