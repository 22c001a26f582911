#pragma once
// Relayed private streams: the local TCP connections whose bytes travel
// through the API server over a control channel, base64-encoded in
// "private_relay_data" messages, until "private_relay_closed". Both the
// hosting and the connecting runtime keep one table of them by connection ID
// and handle data and closes the same way; only opening differs.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/control_channel.hpp"
#include "core/context.hpp"
#include "meter/traffic_meter.hpp"
#include "private/private_messages.hpp"
#include "tunnel/local_tcp_conn.hpp"

namespace halvern {

inline constexpr const char* kRelayWriteFailed = "local write failed";

// "private_relay_closed" for the ID, with the reason when it is not empty.
std::string relayClosedText(const std::string& id, const std::string& reason = "");

class RelayStreams;
// Hands the relayed streams' data and ends that arrive on channel to streams.
void routeRelayMessages(ControlChannel& channel, std::shared_ptr<RelayStreams> streams);

class RelayStreams : public std::enable_shared_from_this<RelayStreams> {
 public:
  // Sends one encoded message on the runtime's current control channel;
  // failures are the channel's business, never the stream's.
  using Send = std::function<asio::awaitable<void>(std::string text)>;
  // Called with the ID whenever a stream leaves the table.
  using Forget = std::function<void(const std::string& id)>;

  RelayStreams(std::shared_ptr<TrafficMeter> meter, Send send, Forget onForget = {})
      : meter_(std::move(meter)), send_(std::move(send)), onForget_(std::move(onForget)) {}

  // Stores the stream; one already stored under the ID is closed and will not
  // report its end, so two streams never share an ID.
  void add(const std::string& id, const std::shared_ptr<LocalTCPConn>& local);
  // Removes the entry when it still holds this stream.
  void forget(const std::string& id, const std::shared_ptr<LocalTCPConn>& local);
  std::size_t size() const { return streams_.size(); }
  bool has(const std::string& id) const { return streams_.count(id) != 0; }
  // Closes every stream at once (their endings are not reported).
  void closeAll();
  // Ends every stream whose channel is gone: out of the table at once, the
  // bytes already queued still reach the local service, then its connection
  // closes. Their endings are not reported here; the IDs are returned for
  // an owner that can tell the far end later.
  std::vector<std::string> endAll();
  // As closeAll, returning one "private_relay_closed" per stream for the
  // caller to send: the ends a runtime that stops owes its peers.
  std::vector<std::string> closeAllAndReport();

  // "private_relay_data": decoded and counted as received (also for unknown
  // IDs); a stream whose queue refuses the bytes is closed with a reason.
  asio::awaitable<void> handleData(const boost::json::value& message);
  // The same straight from the frame's text when it is a "private_relay_data"
  // in the plain form (scanDataMessage); false when it is not, and the text
  // is left for decodeMessage.
  asio::awaitable<bool> handlePlainData(std::string_view text);
  // "private_relay_closed": the bytes already queued still reach the local
  // service, then its connection closes. No answer.
  void handleClosed(const boost::json::value& message);

  // The writer task of a stream; a failed local write closes the stream and
  // reports it with a reason.
  void startWriter(const ContextPtr& ctx, const std::string& id, const std::shared_ptr<LocalTCPConn>& local);
  // Sends what the local service writes, chunk by chunk, until its end or a
  // read error; with StopCheck::context also when ctx has ended before a read.
  enum class StopCheck { none, context };
  asio::awaitable<void> pumpLocalReads(ContextPtr ctx, std::string id, std::shared_ptr<LocalTCPConn> local,
                                       StopCheck check);
  // The end of a stream: closed, out of the table, "private_relay_closed"
  // without reason (unless another stream took its ID).
  asio::awaitable<void> finish(std::string id, std::shared_ptr<LocalTCPConn> local);

  asio::awaitable<void> send(std::string text) { co_await send_(std::move(text)); }

 private:
  asio::awaitable<void> handleData(std::string id, std::string_view dataB64);

  std::shared_ptr<TrafficMeter> meter_;
  Send send_;
  Forget onForget_;
  std::map<std::string, std::shared_ptr<LocalTCPConn>> streams_;
};

}  // namespace halvern
