#pragma once
// A local TCP connection that receives data from the control channel: a
// bounded write queue and its own writer task, so the channel's read loop
// waits on a slow local service only briefly (then it closes the connection
// instead).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/alarm.hpp"
#include "core/result.hpp"
#include "core/wakeup.hpp"

namespace halvern {

namespace asio = boost::asio;

class LocalTCPConn : public std::enable_shared_from_this<LocalTCPConn> {
 public:
  static constexpr std::size_t kMaxQueuedChunks = 256;
  static constexpr std::size_t kMaxQueuedBytes = 262144;
  static constexpr std::chrono::seconds kWriteTimeout{10};
  static constexpr std::size_t kReadChunk = 65536;
  // How long a full queue holds up the channel before the stream is given up:
  // long enough for a slow reader to make room, short enough that a stalled
  // one blocks the channel's other streams only briefly.
  static constexpr std::chrono::seconds kRoomWait{2};

  explicit LocalTCPConn(asio::ip::tcp::socket conn);
  LocalTCPConn(const LocalTCPConn&) = delete;
  LocalTCPConn& operator=(const LocalTCPConn&) = delete;

  asio::ip::tcp::socket& conn() { return conn_; }
  // Queues the chunk (moved in); false when closed or a limit would be exceeded.
  bool enqueue(std::string data);
  // Queues the chunk; while the queue is full, waits for the writer to make
  // room, up to kRoomWait. False when closed, when the chunk alone exceeds
  // the limits, or when no room came in time. A service that reads slower
  // than the channel delivers thus slows the channel down instead of losing
  // its stream; one that stalls still loses it.
  asio::awaitable<bool> enqueueWhenRoom(std::string data);
  // The writer task: writes queued chunks in order, each within the write
  // deadline. Calls onClose when a write fails; returns quietly when closed.
  asio::awaitable<void> writerLoop(std::function<void()> onClose);
  // Closes the connection; queued chunks are discarded. Idempotent.
  void close();
  // Lets the writer finish the chunks already queued (each within the write
  // deadline) and then closes the connection; later chunks are refused.
  void closeAfterDrain();

  bool closed() const { return closed_; }
  std::size_t queuedBytes() const { return queuedBytes_; }
  std::size_t queuedChunks() const { return writeQueue_.size(); }

  // Set when another connection took over this one's ID: its endings are
  // then no longer reported under that ID.
  bool superseded = false;

 private:
  bool hasRoomFor(std::size_t bytes) const;

  asio::ip::tcp::socket conn_;
  std::deque<std::string> writeQueue_;
  std::size_t queuedBytes_ = 0;
  bool closed_ = false;
  bool draining_ = false;
  Wakeup wake_;
  Alarm writeLimit_;  // cancels the write in progress at kWriteTimeout
  Wakeup room_;       // a waiting enqueueWhenRoom; the writer notifies it
};

// Dials the local service at host:port (no deadline of its own); the error
// reads like "dial tcp 127.0.0.1:1: connect: connection refused".
asio::awaitable<Result<asio::ip::tcp::socket>> dialLocalTCP(asio::any_io_executor executor, std::string host, int port);

}  // namespace halvern
