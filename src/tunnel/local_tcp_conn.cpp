#include "tunnel/local_tcp_conn.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/strings.hpp"
#include "core/url.hpp"
#include "net/net_errors.hpp"

namespace halvern {

using ErrorCode = boost::system::error_code;

LocalTCPConn::LocalTCPConn(asio::ip::tcp::socket conn)
    : conn_(std::move(conn)),
      wake_(conn_.get_executor()),
      writeLimit_(conn_.get_executor()),
      room_(conn_.get_executor()) {}

bool LocalTCPConn::hasRoomFor(std::size_t bytes) const {
  // The chunk count is compared with "<" because one more is about to be added.
  return queuedBytes_ + bytes <= kMaxQueuedBytes && writeQueue_.size() < kMaxQueuedChunks;
}

bool LocalTCPConn::enqueue(std::string data) {
  if (closed_ || draining_ || !hasRoomFor(data.size())) return false;
  queuedBytes_ += data.size();
  writeQueue_.push_back(std::move(data));
  wake_.notify();
  return true;
}

asio::awaitable<bool> LocalTCPConn::enqueueWhenRoom(std::string data) {
  // Keeps the object alive while the coroutine is suspended, even if its owner lets go.
  auto self = shared_from_this();
  // Fixed once, so wakeups that bring too little room do not extend the wait.
  auto giveUp = std::chrono::steady_clock::now() + kRoomWait;
  while (true) {
    // Checked again after each wait, as close and closeAfterDrain wake waiters too. A chunk above
    // the byte limit would never fit, so it fails at once.
    if (closed_ || draining_ || data.size() > kMaxQueuedBytes) co_return false;
    if (hasRoomFor(data.size())) co_return enqueue(std::move(data));
    auto now = std::chrono::steady_clock::now();
    if (now >= giveUp) co_return false;
    co_await room_.waitFor(giveUp - now);
  }
}

asio::awaitable<void> LocalTCPConn::writerLoop(std::function<void()> onClose) {
  auto self = shared_from_this();
  while (true) {
    if (closed_) co_return;
    if (writeQueue_.empty()) {
      if (draining_) {
        close();
        co_return;
      }
      co_await wake_.wait();
      continue;
    }
    std::string chunk = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    queuedBytes_ -= chunk.size();
    room_.notify();
    if (chunk.empty()) continue;
    auto timedOut = std::make_shared<bool>(false);
    std::weak_ptr<LocalTCPConn> weak = self;
    writeLimit_.armAfter(kWriteTimeout, [weak, timedOut] {
      *timedOut = true;
      if (auto c = weak.lock()) {
        ErrorCode ignored;
        c->conn_.cancel(ignored);
      }
    });
    ErrorCode ec;
    std::size_t written =
        co_await asio::async_write(conn_, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    writeLimit_.disarm();
    if (closed_) co_return;
    if (ec || *timedOut || written == 0) {
      onClose();
      co_return;
    }
  }
}

void LocalTCPConn::close() {
  if (closed_) return;
  closed_ = true;
  writeQueue_.clear();
  queuedBytes_ = 0;
  wake_.notify();
  writeLimit_.disarm();
  room_.notify();
  ErrorCode ec;
  conn_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  conn_.close(ec);
}

void LocalTCPConn::closeAfterDrain() {
  if (closed_) return;
  draining_ = true;
  wake_.notify();
  // Waiting producers wake up and give up, since draining refuses new chunks.
  room_.notify();
}

asio::awaitable<Result<asio::ip::tcp::socket>> dialLocalTCP(asio::any_io_executor executor, std::string host,
                                                            int port) {
  using tcp = asio::ip::tcp;
  tcp::resolver resolver(executor);
  ErrorCode ec;
  auto endpoints =
      co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError(dialLookupFailure(host, ec));
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return makeError(dialConnectFailure(joinHostPort(host, port), ec));
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace halvern
