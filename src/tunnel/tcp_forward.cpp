// TCP streams of a TCP tunnel: "tcp_open" dials the local service, chunks
// travel base64-encoded in "tcp_data" both ways, "tcp_closed" ends them.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel/data_message.hpp"
#include "channel/envelope.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "meter/path_counters.hpp"
#include "tunnel/tcp_messages.hpp"
#include "tunnel/tunnel_session.hpp"

namespace halvern {

namespace {

using ErrorCode = boost::system::error_code;
using tcp = asio::ip::tcp;

// A stream beyond the tunnel's cap is closed as soon as it is offered.
constexpr const char* kStreamCapacityReason = "local stream capacity exhausted";

json::object closedMessage(const std::string& id) {
  return json::object{{kTypeKey, kTCPClosedType}, {kConnectionIDKey, id}};
}

}  // namespace

asio::awaitable<void> TunnelSession::handleTCPOpen(ContextPtr ctx, std::shared_ptr<WsConn> conn, json::value message) {
  auto self = shared_from_this();
  std::string id = asString(message, kConnectionIDKey);
  if (tcpStreamsOpen_ >= tcpStreamCap_) {
    pathCounters().connectionFailed(TrafficPath::publicIngress);
    json::value refused =
        json::object{{kTypeKey, kTCPClosedType}, {kConnectionIDKey, id}, {kReasonKey, kStreamCapacityReason}};
    co_await sendJSON(conn, refused);
    co_return;
  }
  // Held until this task ends, which is after the local connection closed.
  ++tcpStreamsOpen_;
  struct StreamSlot {
    TunnelSession& session;
    ~StreamSlot() { --session.tcpStreamsOpen_; }
  } slot{*this};
  auto dialed = co_await dialLocalTCP(ctx->executor(), options_.tcpLocalHost, options_.tcpLocalPort);
  if (!dialed) {
    pathCounters().connectionFailed(TrafficPath::publicIngress);
    json::value refused = json::object{
        {kTypeKey, kTCPOpenedType}, {kConnectionIDKey, id}, {kOkKey, false}, {kErrorKey, dialed.error().message()}};
    co_await sendJSON(conn, refused);
    co_return;
  }
  auto local = std::make_shared<LocalTCPConn>(std::move(*dialed));
  CountedConnection counted(TrafficPath::publicIngress);
  // Two streams under one ID would mix their bytes: the older one ends.
  if (auto old = tcpConns_.find(id); old != tcpConns_.end()) {
    old->second->superseded = true;
    old->second->close();
  }
  tcpConns_[id] = local;
  json::value opened = json::object{{kTypeKey, kTCPOpenedType}, {kConnectionIDKey, id}, {kOkKey, true}};
  co_await sendJSON(conn, opened);

  auto forget = [this, id, local] {
    auto it = tcpConns_.find(id);
    if (it != tcpConns_.end() && it->second == local) tcpConns_.erase(it);
  };
  ctx->spawn(local->writerLoop([this, ctx, conn, id, local, forget] {
    forget();
    local->close();
    if (!local->superseded) ctx->spawn(sendJSON(conn, closedMessage(id)));
  }));

  // Left uninitialised: a quiet connection never touches most of its pages.
  std::unique_ptr<char[]> buffer(new char[LocalTCPConn::kReadChunk]);
  while (!ctx->done()) {
    ErrorCode ec;
    std::size_t n = co_await local->conn().async_read_some(asio::buffer(buffer.get(), LocalTCPConn::kReadChunk),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      if (meter_) meter_->addSent(static_cast<std::int64_t>(n));
      pathCounters().addOut(TrafficPath::publicIngress, n);
      std::string chunk = encodeDataMessage(kTCPDataType, id, std::string_view(buffer.get(), n));
      co_await sendText(conn, std::move(chunk));
    }
    if (ec) break;
  }
  local->close();
  forget();
  if (!local->superseded) {
    json::value closed = closedMessage(id);
    co_await sendJSON(conn, closed);
  }
}

asio::awaitable<void> TunnelSession::handleTCPData(std::shared_ptr<WsConn> conn, std::string id,
                                                   std::string_view dataB64) {
  // Decoded before anything waits: the text may lie in the read buffer.
  auto data = base64Decode(dataB64);
  if (!data) co_return;
  if (meter_) meter_->addReceived(static_cast<std::int64_t>(data->size()));
  pathCounters().addIn(TrafficPath::publicIngress, data->size());
  auto it = tcpConns_.find(id);
  if (it == tcpConns_.end()) co_return;
  auto local = it->second;
  if (co_await local->enqueueWhenRoom(std::move(*data))) co_return;
  if (local->closed()) co_return;  // its end was reported where it closed
  // The table may have changed while the chunk waited for room.
  if (auto now = tcpConns_.find(id); now != tcpConns_.end() && now->second == local) tcpConns_.erase(now);
  local->close();
  json::value saturated =
      json::object{{kTypeKey, kTCPClosedType}, {kConnectionIDKey, id}, {kReasonKey, kSaturatedReason}};
  co_await sendJSON(conn, saturated);
}

void TunnelSession::handleTCPClose(const json::value& message) {
  std::string id = asString(message, kConnectionIDKey);
  auto it = tcpConns_.find(id);
  if (it == tcpConns_.end()) return;
  auto local = it->second;
  tcpConns_.erase(it);
  // The bytes the public client sent before it closed still reach the local
  // service; the connection closes once they are written.
  local->closeAfterDrain();
}

void TunnelSession::closeAllTCPConns() {
  auto conns = std::move(tcpConns_);
  tcpConns_.clear();
  for (auto& [id, local] : conns) local->close();
}

}  // namespace halvern
