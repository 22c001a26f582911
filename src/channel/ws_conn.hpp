#pragma once
// One client WebSocket connection (ws or wss, optionally through an HTTP
// proxy's CONNECT), with Beast kept out of this header. All writes go
// through one writer coroutine fed by a queue, so data messages and control
// frames never interleave inside a frame. Only one coroutine may read.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth_errors.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace halvern {

// The largest message a control channel reads (incoming messages carry whole
// request bodies; bound them all the same). A larger one ends the channel, so
// a server must not send one.
inline constexpr std::uint64_t kMaxChannelMessageBytes = 128ull << 20;

struct WsDialOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(45);
};

class WsConn {
 public:
  class Impl;
  explicit WsConn(std::shared_ptr<Impl> impl);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Opens the connection. Ending ctx while dialing closes the connection and
  // fails the dial. When the server answers the upgrade with another status,
  // *refused receives that reply (status line and at most 1024 bytes of body).
  static asio::awaitable<Result<std::shared_ptr<WsConn>>> dial(ContextPtr ctx, std::string url, WsDialOptions options,
                                                               std::optional<HandshakeResponse>* refused);

  // Reads one data message (text or binary). With a deadline, a message that
  // does not arrive in time closes the connection and fails with "i/o timeout".
  // Pings of the server are answered while a read is pending.
  asio::awaitable<Result<std::string>> read(std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);
  // The same without a copy: the text lies in the connection's read buffer
  // and stays valid until the next read.
  asio::awaitable<Result<std::string_view>> readInPlace(
      std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);

  // Treats the connection as lost when nothing at all (a message, a ping, a
  // pong) has arrived for `limit`: it is closed and the pending read fails
  // with "i/o timeout". A peer that died behind a live path is noticed so,
  // long before TCP gives up.
  void setSilenceLimit(std::chrono::steady_clock::duration limit);
  // Stores the round trip of each ping whose pong arrives into *sink, in
  // nanoseconds (one relaxed store a pong); sink outlives the connection.
  void recordRoundTrips(std::atomic<std::int64_t>* sink);

  // Queues one text message and waits until it has been written.
  asio::awaitable<Error> write(std::string text);
  // Queues one text message and returns once it is queued (the queue is
  // bounded, so a slow channel slows the sender down).
  asio::awaitable<Error> send(std::string text);
  // A ping frame; the connection is closed if it is not written within deadline.
  asio::awaitable<Error> ping(std::string payload, std::chrono::steady_clock::duration deadline);
  // The orderly close: a close frame 1000 with an empty reason written within
  // deadline (errors ignored), then the network connection is closed.
  asio::awaitable<void> close(std::chrono::steady_clock::duration deadline);
  // Closes the network connection at once; pending operations fail.
  void closeNow();

  bool isClosed() const;
  // The close code the server sent when a read failed on its close frame, else 0.
  int closeCode() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvern
