#pragma once
// One bidirectional QUIC stream, used by coroutines like a TCP socket:
// readSome waits for data, write waits while the peer has not acknowledged
// enough of what was written (back-pressure), closeSend ends the sending side
// after everything written. Flow-control credit goes back to the peer only
// as the application reads, so a reader that stops stops the sender.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.hpp"
#include "core/wakeup.hpp"
#include "direct/byte_queue.hpp"

namespace halvern {

class QuicConnection;

class QuicStream : public std::enable_shared_from_this<QuicStream> {
 public:
  QuicStream(const std::shared_ptr<QuicConnection>& connection, int64_t id, size_t sendBufferLimit);
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;

  int64_t id() const { return id_; }
  // Empty once the connection is gone.
  std::shared_ptr<QuicConnection> connection() const { return connection_.lock(); }

  // Waits for at least one byte; 0 means the peer ended its sending side.
  // Data that arrived before the connection closed is still returned first.
  boost::asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> buffer);
  // Reads until the buffer is full or the stream ends; the count read.
  boost::asio::awaitable<Result<size_t>> readFull(std::span<uint8_t> buffer);
  // Queues all of data for sending.
  boost::asio::awaitable<Error> write(std::span<const uint8_t> data);
  boost::asio::awaitable<Error> write(std::string_view data) {
    return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Ends the sending side once everything written has been sent. Idempotent.
  void closeSend();
  // Abandons both directions with an application error code.
  void reset(uint64_t code);

  // Bytes written and not yet acknowledged by the peer.
  size_t unacknowledged() const { return sendQueue_.size(); }
  // Everything written, and the end if the sending side was closed, has
  // been acknowledged by the peer (or the stream is gone, so nothing more
  // can be delivered).
  bool drained() const { return closed_ || (sendQueue_.empty() && (!finRequested_ || finAcked_)); }

  // Flow control stops the data waiting to be sent.
  bool blockedByFlowControl() const { return blocked_; }

 private:
  // The owning connection drives the stream through the methods below and
  // touches none of its fields.
  friend class QuicConnection;

  // What the packet writer offers the QUIC stack next: the unsent bytes as
  // pieces of the send queue (no copy), and whether the end goes with them.
  struct SendOffer {
    size_t pieces = 0;
    size_t bytes = 0;
    bool fin = false;
  };
  SendOffer nextToSend(ngtcp2_vec* vecs, size_t maxVecs) const;
  bool wantsToSend() const { return !blocked_ && !sendShut_ && (unsent() > 0 || (finRequested_ && !finSent_)); }
  size_t unsent() const { return sendQueue_.size() - sentInQueue_; }
  // The peer asked us to stop sending, or we reset.
  bool sendShut() const { return sendShut_; }
  void onSendShut() { sendShut_ = true; }
  void onFlowControl(bool blocked) { blocked_ = blocked; }
  void onData(std::span<const uint8_t> data, bool fin);
  void onAcked(uint64_t bytes);
  void onSent(size_t bytes, bool fin);
  void onPeerReset(uint64_t code);
  void onPeerStopSending();
  void onClosed();
  void onConnectionClosed(const Error& error);

  std::weak_ptr<QuicConnection> connection_;
  int64_t id_;
  size_t sendBufferLimit_;
  Wakeup readable_;
  Wakeup writable_;

  ByteQueue receiveQueue_;
  bool finReceived_ = false;
  Error readError_;

  ByteQueue sendQueue_;     // unacknowledged bytes; the unsent ones are at the tail
  size_t sentInQueue_ = 0;  // bytes of sendQueue_ already handed to ngtcp2
  bool finRequested_ = false;
  bool finSent_ = false;
  // The end's acknowledgement. ngtcp2 reports acknowledged bytes in order;
  // an end sent on its own is reported as a zero-length acknowledgement, and
  // an end sent together with the last bytes is acknowledged with them
  // (every later copy of those bytes carries it too).
  uint64_t written_ = 0;      // bytes ever written
  uint64_t ackedOffset_ = 0;  // bytes acknowledged, from the start
  uint64_t finalSize_ = 0;    // written_ when the end was sent
  bool finWithData_ = false;  // the end went out in the frame with the last bytes
  bool finAcked_ = false;
  bool blocked_ = false;   // flow control; cleared when the peer extends credit
  bool sendShut_ = false;  // peer asked us to stop, or we reset
  Error writeError_;
  bool closed_ = false;  // ngtcp2 forgot the stream
};

}  // namespace halvern
