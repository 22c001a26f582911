#pragma once
// A stream layer that can hold small writes back and send them together:
// while corked, each write is copied into one pending buffer and reported
// done at once; the first write that comes uncorked (or would overflow the
// buffer) goes out as one gathered write behind everything pending. Placed
// under a WebSocket stream, the frames queued at one moment leave in one
// system call (and one TLS record) instead of one each, with the WebSocket
// layer's framing and masking untouched.
//
// The pending bytes are only ever written from inside a write of the layer
// above, so writes stay serialised by that layer's own write lock.
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <utility>

namespace halvern {

template <class NextLayer>
class CorkedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  // Writes are held while the pending bytes stay within this bound; a frame
  // that would pass it flushes them with itself.
  static constexpr std::size_t kPendingLimit = 32 * 1024;

  template <class... Args>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  void cork() { corked_ = true; }
  // The next write flushes what is pending together with its own bytes.
  void uncork() { corked_ = false; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Called by the layer above with its own completion handlers only.
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    using Signature = void(boost::system::error_code, std::size_t);
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (corked_ && pending_.size() + size <= kPendingLimit) {
      auto room = pending_.prepare(size);
      boost::asio::buffer_copy(room, buffers);
      pending_.commit(size);
      // (async_compose moves the handler when Handler is not a reference)
      boost::asio::async_compose<Handler, Signature>(HeldWrite{this, size, false}, handler, next_);
    } else if (pending_.size() == 0) {
      next_.async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      boost::asio::async_compose<Handler, Signature>(GatheredWrite<ConstBuffers>{this, buffers, size}, handler, next_);
    }
  }

 private:
  // A held write completes through the executor, never inside its initiation.
  struct HeldWrite {
    CorkedStream* stream;
    std::size_t size;
    bool posted;
    template <class Self>
    void operator()(Self& self) {
      if (posted) return self.complete({}, size);
      posted = true;
      boost::asio::post(stream->get_executor(), std::move(self));
    }
  };

  template <class ConstBuffers>
  struct GatheredWrite {
    CorkedStream* stream;
    ConstBuffers buffers;
    std::size_t size;
    template <class Self>
    void operator()(Self& self) {
      boost::asio::async_write(stream->next_, boost::beast::buffers_cat(stream->pending_.data(), buffers),
                               std::move(self));
    }
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t) {
      stream->pending_.clear();
      self.complete(ec, ec ? 0 : size);
    }
  };

  NextLayer next_;
  boost::beast::flat_buffer pending_;
  bool corked_ = false;
};

// The WebSocket close ends the connection through the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, CorkedStream<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkedStream<NextLayer>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace halvern
