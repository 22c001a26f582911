/*
 * Passes bytes between application coroutines and the QUIC connection through two queues. Reads
 * drain the receive queue that onData fills; writes fill the send queue, which nextToSend offers,
 * onSent marks as sent and onAcked trims. The send queue is a sent prefix of sentInQueue_ bytes
 * followed by the unsent tail. Waiting loops check the state again after a wakeup, so the
 * callbacks change state before they notify, and the first error recorded for a direction stays.
 */
#include "direct/quic_stream.hpp"

#include <ngtcp2/ngtcp2.h>

#include "direct/quic_connection.hpp"
#include "direct/quic_errors.hpp"

namespace halvern {

namespace asio = boost::asio;

QuicStream::QuicStream(const std::shared_ptr<QuicConnection>& connection, int64_t id, size_t sendBufferLimit)
    : connection_(connection),
      id_(id),
      sendBufferLimit_(sendBufferLimit),
      readable_(connection->timer_.get_executor()),
      writable_(connection->timer_.get_executor()) {}

asio::awaitable<Result<size_t>> QuicStream::readSome(std::span<uint8_t> buffer) {
  auto self = shared_from_this();
  for (;;) {
    if (!receiveQueue_.empty()) {
      size_t n = receiveQueue_.read(buffer);
      // Credit goes back only for what the application took.
      if (auto connection = connection_.lock()) connection->streamCredit(id_, n);
      co_return n;
    }
    // The end is tested before the error, so a connection that closes after the peer's end still
    // reads as a normal end.
    if (finReceived_) co_return size_t{0};
    if (readError_) co_return readError_;
    if (buffer.empty()) co_return size_t{0};
    co_await readable_.waitOrThrow();
  }
}

asio::awaitable<Result<size_t>> QuicStream::readFull(std::span<uint8_t> buffer) {
  size_t total = 0;
  while (total < buffer.size()) {
    auto n = co_await readSome(buffer.subspan(total));
    if (!n) co_return n.error();
    // The stream ended early: with a 10-byte buffer and 6 bytes before the end the result is 6,
    // not an error.
    if (*n == 0) break;
    total += *n;
  }
  co_return total;
}

asio::awaitable<Error> QuicStream::write(std::span<const uint8_t> data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (writeError_) co_return writeError_;
    if (finRequested_) co_return makeError("write after close of the sending side");
    if (sendQueue_.size() >= sendBufferLimit_) {
      co_await writable_.waitOrThrow();
      continue;
    }
    // A write larger than the room left goes in parts: with a limit of 8 MiB and 7 held, a write
    // of 3 queues 1 and then waits for acknowledgements. The check above keeps the subtraction
    // from wrapping.
    size_t n = std::min(data.size(), sendBufferLimit_ - sendQueue_.size());
    sendQueue_.append(data.first(n));
    written_ += n;
    data = data.subspan(n);
    auto connection = connection_.lock();
    if (!connection) co_return makeError("connection is gone");
    connection->wake();
  }
  co_return Error{};
}

void QuicStream::closeSend() {
  if (finRequested_) return;
  finRequested_ = true;
  if (auto connection = connection_.lock()) connection->wake();
}

void QuicStream::reset(uint64_t code) {
  if (!sendShut_) {
    sendShut_ = true;
    if (auto connection = connection_.lock()) connection->shutdownStream(id_, code);
  }
  if (!readError_) readError_ = makeError("stream reset");
  if (!writeError_) writeError_ = makeError("stream reset");
  readable_.notify();
  writable_.notify();
}

void QuicStream::onData(std::span<const uint8_t> data, bool fin) {
  receiveQueue_.append(data);
  if (fin) finReceived_ = true;
  readable_.notify();
}

void QuicStream::onAcked(uint64_t bytes) {
  sendQueue_.discard(bytes);
  sentInQueue_ -= std::min<size_t>(sentInQueue_, bytes);
  ackedOffset_ += bytes;
  // With 100 bytes written and the end sent with the last 40, acknowledgements of 60 and 40 bring
  // ackedOffset_ to finalSize_, 100, and only the second sets finAcked_.
  if (finSent_ && (bytes == 0 || (finWithData_ && ackedOffset_ == finalSize_))) finAcked_ = true;
  writable_.notify();
}

QuicStream::SendOffer QuicStream::nextToSend(ngtcp2_vec* vecs, size_t maxVecs) const {
  SendOffer offer;
  offer.pieces = sendQueue_.peek(sentInQueue_, SIZE_MAX, vecs, maxVecs);
  for (size_t i = 0; i < offer.pieces; ++i) offer.bytes += vecs[i].len;
  // The end may go only with the last unsent byte: if maxVecs pieces cover 600 of 900 bytes, it
  // waits for a later offer.
  offer.fin = finRequested_ && !finSent_ && offer.bytes == unsent();
  return offer;
}

void QuicStream::onSent(size_t bytes, bool fin) {
  sentInQueue_ += bytes;
  if (fin && !finSent_) {
    finSent_ = true;
    finalSize_ = written_;
    finWithData_ = bytes > 0;
  }
}

void QuicStream::onPeerReset(uint64_t code) {
  if (!readError_) readError_ = Error(std::make_shared<QuicStreamResetError>(code));
  readable_.notify();
}

void QuicStream::onPeerStopSending() {
  sendShut_ = true;
  if (!writeError_) writeError_ = makeError("stream stopped by peer");
  writable_.notify();
}

void QuicStream::onClosed() {
  closed_ = true;
  // ngtcp2 has forgotten the stream and no longer refers to its bytes.
  sendQueue_.discard(sendQueue_.size());
  sentInQueue_ = 0;
  if (!finReceived_ && !readError_) readError_ = makeError("stream closed");
  if (!writeError_) writeError_ = makeError("stream closed");
  readable_.notify();
  writable_.notify();
}

void QuicStream::onConnectionClosed(const Error& error) {
  // An empty error would leave readError_ and writeError_ unset, and waiting coroutines would
  // wake, find nothing and wait again.
  Error cause = error ? error : makeError("connection closed");
  if (!readError_) readError_ = cause;
  if (!writeError_) writeError_ = cause;
  readable_.notify();
  writable_.notify();
}

}  // namespace halvern
