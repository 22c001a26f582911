#include "private/relay_streams.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel/data_message.hpp"
#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "meter/path_counters.hpp"

namespace halvern {

namespace json = boost::json;

std::string relayClosedText(const std::string& id, const std::string& reason) {
  json::object message{{kTypeKey, kRelayClosedType}, {kConnectionIDKey, id}};
  if (!reason.empty()) message[kReasonKey] = reason;
  return encodeMessage(message);
}

void RelayStreams::add(const std::string& id, const std::shared_ptr<LocalTCPConn>& local) {
  // Adding the same stream again must not close it. The mark is set before close, because a
  // closing message from the old stream would name an ID that now belongs to the new one.
  if (auto old = streams_.find(id); old != streams_.end() && old->second != local) {
    old->second->superseded = true;
    old->second->close();
  }
  streams_[id] = local;
}

void RelayStreams::forget(const std::string& id, const std::shared_ptr<LocalTCPConn>& local) {
  auto it = streams_.find(id);
  // A replaced stream may end late; without the pointer comparison it would remove its successor.
  if (it == streams_.end() || it->second != local) return;
  streams_.erase(it);
  if (onForget_) onForget_(id);
}

void RelayStreams::closeAll() {
  // The table is emptied before any close or callback runs, so a nested forget finds nothing and
  // cannot disturb this loop or report an ID twice.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, local] : streams) {
    local->superseded = true;
    local->close();
    if (onForget_) onForget_(id);
  }
}

std::vector<std::string> RelayStreams::endAll() {
  auto streams = std::move(streams_);
  streams_.clear();
  std::vector<std::string> ended;
  for (auto& [id, local] : streams) {
    local->superseded = true;
    local->closeAfterDrain();
    if (onForget_) onForget_(id);
    ended.push_back(id);
  }
  return ended;
}

std::vector<std::string> RelayStreams::closeAllAndReport() {
  std::vector<std::string> ends;
  for (const auto& [id, local] : streams_) ends.push_back(relayClosedText(id));
  closeAll();
  return ends;
}

asio::awaitable<void> RelayStreams::handleData(const json::value& message) {
  std::string id = asString(message, kConnectionIDKey);
  // The payload is decoded where it lies in the message (it is most of it).
  const json::value* payload = member(message, kDataB64Key);
  std::string other;
  std::string_view text;
  if (payload && payload->is_string()) {
    text = payload->get_string();
  } else {
    other = asString(payload);
    text = other;
  }
  co_await handleData(std::move(id), text);
}

asio::awaitable<bool> RelayStreams::handlePlainData(std::string_view text) {
  auto data = scanDataMessage(text);
  if (!data || data->type != kRelayDataType) co_return false;
  // The ID is copied because it is needed after a wait; the payload can stay a view, as it is
  // decoded before the first one.
  co_await handleData(std::string(data->connectionID), data->dataB64);
  co_return true;
}

asio::awaitable<void> RelayStreams::handleData(std::string id, std::string_view dataB64) {
  auto data = base64Decode(dataB64);
  if (!data) co_return;
  if (meter_) meter_->addReceived(static_cast<std::int64_t>(data->size()));
  pathCounters().addIn(TrafficPath::relay, data->size());
  auto it = streams_.find(id);
  if (it == streams_.end()) co_return;
  auto local = it->second;
  if (co_await local->enqueueWhenRoom(std::move(*data))) co_return;
  if (local->closed()) co_return;  // its end was reported where it closed
  forget(id, local);
  local->close();
  std::string closed = relayClosedText(id, kSaturatedReason);
  co_await send_(std::move(closed));
}

void RelayStreams::handleClosed(const json::value& message) {
  std::string id = asString(message, kConnectionIDKey);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto local = it->second;
  forget(id, local);
  local->closeAfterDrain();
}

void RelayStreams::startWriter(const ContextPtr& ctx, const std::string& id,
                               const std::shared_ptr<LocalTCPConn>& local) {
  ctx->spawn(local->writerLoop([self = shared_from_this(), ctx, id, local] {
    self->forget(id, local);
    local->close();
    // The callback is not a coroutine and cannot wait, so the message is sent by a task of its
    // own.
    if (!local->superseded) ctx->spawn(self->send(relayClosedText(id, kRelayWriteFailed)));
  }));
}

asio::awaitable<void> RelayStreams::pumpLocalReads(ContextPtr ctx, std::string id, std::shared_ptr<LocalTCPConn> local,
                                                   StopCheck check) {
  // Left uninitialised: a quiet connection never touches most of its pages.
  std::unique_ptr<char[]> buffer(new char[LocalTCPConn::kReadChunk]);
  while (!(check == StopCheck::context && ctx->done())) {
    boost::system::error_code ec;
    std::size_t n = co_await local->conn().async_read_some(asio::buffer(buffer.get(), LocalTCPConn::kReadChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // A stream that lost its ID (its channel is gone) has no one to send to;
    // it still reads until its connection closes.
    if (n > 0 && !local->superseded) {
      if (meter_) meter_->addSent(static_cast<std::int64_t>(n));
      pathCounters().addOut(TrafficPath::relay, n);
      std::string chunk = encodeDataMessage(kRelayDataType, id, std::string_view(buffer.get(), n));
      co_await send_(std::move(chunk));
    }
    if (ec) break;
  }
}

asio::awaitable<void> RelayStreams::finish(std::string id, std::shared_ptr<LocalTCPConn> local) {
  local->close();
  // Harmless for a replaced stream, whose entry no longer matches.
  forget(id, local);
  if (local->superseded) co_return;
  std::string closed = relayClosedText(id);
  co_await send_(std::move(closed));
}

namespace {

asio::awaitable<bool> relayText(std::shared_ptr<RelayStreams> streams, std::string_view text) {
  bool taken = co_await streams->handlePlainData(text);
  co_return taken;
}

asio::awaitable<Error> relayData(std::shared_ptr<RelayStreams> streams, const json::value& message) {
  co_await streams->handleData(message);
  co_return Error{};
}

asio::awaitable<Error> relayClosed(std::shared_ptr<RelayStreams> streams, const json::value& message) {
  streams->handleClosed(message);
  co_return Error{};
}

}  // namespace

void routeRelayMessages(ControlChannel& channel, std::shared_ptr<RelayStreams> streams) {
  channel.onText([streams](ControlSession&, std::string_view text) { return relayText(streams, text); });
  channel.on(kRelayDataType, [streams](ControlSession&, json::value& message) { return relayData(streams, message); });
  channel.on(kRelayClosedType,
             [streams](ControlSession&, json::value& message) { return relayClosed(streams, message); });
}

}  // namespace halvern
