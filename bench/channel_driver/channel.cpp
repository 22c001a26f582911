/*
 * Runs one WebSocket connection as a read loop in a coroutine and a chain of writes in completion
 * handlers. Bytes land in reader_, whole frames go to dispatch, and outgoing frames gather in
 * queued_ until flush swaps them into writing_. A failed read or write ends in close().
 */
#include "channel.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench {

using ErrorCode = boost::system::error_code;

Channel::Channel(tcp::socket socket, std::string_view early) : socket_(std::move(socket)) { reader_.append(early); }

asio::awaitable<void> Channel::run(std::string sessionID) {
  // Keeps the channel alive while the coroutine is suspended, even if its owner replaces it with a
  // newer one.
  auto self = shared_from_this();
  send(R"({"type":"hello","session_id":")" + sessionID + "\"}\n");
  flush();
  while (open_) {
    // Frames already in the buffer (those read with the upgrade) come first.
    while (auto frame = reader_.next()) dispatch(*frame);
    if (reader_.failed()) break;
    flush();
    ErrorCode ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(reader_.space(), reader_.spaceSize()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    reader_.commit(n);
  }
  close();
}

void Channel::dispatch(const Frame& frame) {
  switch (frame.opcode) {
    case kPing:
      appendFrame(queued_, kPong, frame.payload);
      return;
    case kClose:
      // Echoes just the two-byte status code; an empty payload gives an empty close frame.
      appendFrame(queued_, kClose, frame.payload.substr(0, 2));
      flush();
      open_ = false;
      return;
    case kText:
    case kBinary:
    case kContinuation:
      break;
    default:
      return;
  }
  // A message in one frame is passed on as a view into the read buffer, without a copy.
  if (frame.fin && fragments_.empty()) {
    if (onMessage) onMessage(frame.payload);
    return;
  }
  fragments_.append(frame.payload);
  if (!frame.fin) return;
  std::string whole = std::move(fragments_);
  fragments_.clear();
  if (onMessage) onMessage(whole);
}

void Channel::send(std::string_view text) {
  if (open_) appendFrame(queued_, kText, text);
}

void Channel::flush() {
  // One write at a time: writing_ must stay unchanged until its handler runs, which flushes
  // whatever was queued meanwhile.
  if (writeBusy_ || queued_.empty() || !socket_.is_open()) return;
  writeBusy_ = true;
  writing_.swap(queued_);
  queued_.clear();
  asio::async_write(socket_, asio::buffer(writing_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
    self->writeBusy_ = false;
    self->writing_.clear();
    if (ec) return self->close();
    self->flush();
  });
}

void Channel::close() {
  open_ = false;
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace bench
