#include "channel/ws_conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "api/proxy.hpp"
#include "channel/corked_stream.hpp"
#include "core/deadline.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "core/wakeup.hpp"
#include "net/dial.hpp"
#include "net/net_errors.hpp"

namespace halvern {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Outgoing messages waiting for the writer before senders have to wait.
constexpr std::size_t kWriteQueueDepth = 64;
// Bytes of a refused handshake's body that are passed on to the caller.
constexpr std::size_t kRefusedBodyLimit = 1024;
// A 64 KiB chunk is 87384 characters in base64, which leaves ample room for the JSON around it.
constexpr std::size_t kMaskBufferBytes = 131072;
// Read buffer room kept between messages.
constexpr std::size_t kKeptReadBufferBytes = 1u << 20;
// How often a silence bound looks at the bytes of a message still arriving.
constexpr auto kSilenceCheckInterval = std::chrono::seconds(5);

const Error& closedConnection() {
  static const Error e = makeError("use of closed network connection");
  return e;
}

// Completion of one queued write, shared by the writer and the waiting sender.
struct WriteDone {
  explicit WriteDone(const asio::any_io_executor& ex) : wake(ex) {}
  void complete(Error e) {
    err = std::move(e);
    finished = true;
    wake.notify();
  }
  asio::awaitable<Error> wait() {
    // The writer may finish the item before the sender gets here, so the flag is tested before
    // waiting. A wakeup without the flag means the write never happened.
    if (!finished) co_await wake.wait();
    co_return finished ? err : closedConnection();
  }
  Wakeup wake;
  Error err;
  bool finished = false;
};

// A zero deadline means no time limit, and a null done means nobody waits for the result. Stop is
// not a frame: it tells the writer to end.
struct WriteItem {
  enum class Kind { Text, Ping, Close, Stop } kind = Kind::Text;
  std::string payload;
  Clock::duration deadline{};
  std::shared_ptr<WriteDone> done;
};

}  // namespace

class WsConn::Impl : public std::enable_shared_from_this<WsConn::Impl> {
 public:
  explicit Impl(asio::any_io_executor ex)
      : ex_(std::move(ex)), queue_(ex_, kWriteQueueDepth), open_(Context::background(ex_)) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<void> doRead(beast::flat_buffer& buffer, ErrorCode& ec) = 0;
  virtual asio::awaitable<void> doWrite(const std::string& text, ErrorCode& ec) = 0;
  virtual asio::awaitable<void> doPing(const std::string& payload, ErrorCode& ec) = 0;
  virtual asio::awaitable<void> doClose(ErrorCode& ec) = 0;
  virtual void closeSocket() = 0;
  // Holds written frames back until the first write after holding ends.
  virtual void holdWrites(bool hold) = 0;
  virtual int receivedCloseCode() const = 0;
  virtual std::string receivedCloseReason() const = 0;

  asio::cancellation_signal writeCancel_;

  void start() { asio::co_spawn(ex_, writerLoop(shared_from_this()), asio::detached); }

  // Success means queued, not written. With 64 items already waiting, the sender is suspended here
  // until the writer takes some.
  asio::awaitable<Error> enqueue(WriteItem item) {
    if (stopped_) co_return closedConnection();
    if (failed_) co_return failed_;
    ErrorCode ec;
    co_await queue_.async_send(ErrorCode{}, std::move(item), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return closedConnection();
    co_return Error{};
  }

  asio::awaitable<Error> enqueueAndWait(WriteItem::Kind kind, std::string payload, Clock::duration deadline) {
    auto done = std::make_shared<WriteDone>(ex_);
    WriteItem item{kind, std::move(payload), deadline, done};
    Error queued = co_await enqueue(std::move(item));
    if (queued) co_return queued;
    Error written = co_await done->wait();
    co_return written;
  }

  // The socket is closed first, which makes a write in progress fail, so the writer gets back to
  // the queue and finds the Stop.
  void shutdown() {
    markClosed();
    if (stopped_) return;
    WriteItem stop{WriteItem::Kind::Stop, {}, {}, nullptr};
    // On a full queue a detached coroutine waits for room instead, because this function cannot
    // suspend. It holds the Impl meanwhile, and stop is passed as an lvalue so that it is still
    // intact for that second attempt.
    if (!queue_.try_send(ErrorCode{}, stop)) {
      asio::co_spawn(
          ex_,
          [self = shared_from_this(), stop]() -> asio::awaitable<void> {
            ErrorCode ec;
            co_await self->queue_.async_send(ErrorCode{}, stop, asio::redirect_error(asio::use_awaitable, ec));
          },
          asio::detached);
    }
  }

  void markClosed() {
    if (!failed_) failed_ = closedConnection();
    open_->cancel();
    closeSocket();
    abortWrite();
  }

  // Ends the frame the writer is sending now, also where closing the socket
  // cannot: a WebSocket operation parked behind another one's lock (a close
  // waiting for the read lock while the read waits for the write lock) never
  // touches the socket again.
  void abortWrite() { writeCancel_.emit(asio::cancellation_type::terminal); }

  // Anything from the peer: a message, a ping, a pong or a close frame.
  void heard() { lastHeard_ = Clock::now(); }

  // A pong answers the last ping written: its round trip goes to the sink.
  void heardPong() {
    if (!roundTripSink_ || !pingSentAt_) return;
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(lastHeard_ - *pingSentAt_);
    roundTripSink_->store(took.count(), std::memory_order_relaxed);
    pingSentAt_.reset();
  }

  // Closes the connection once nothing has been heard for `limit`. Bytes of
  // a long message that is still arriving count as heard.
  static asio::awaitable<void> watchSilence(std::weak_ptr<Impl> weak, ContextPtr open, Clock::duration limit) {
    std::size_t bytesSeen = 0;
    while (true) {
      Clock::time_point next;
      {
        auto self = weak.lock();
        if (!self || self->failed_) co_return;
        if (self->readBuffer_.size() != bytesSeen) {
          bytesSeen = self->readBuffer_.size();
          self->heard();
        }
        auto due = self->lastHeard_ + limit;
        auto now = Clock::now();
        if (now >= due) {
          self->silent_ = true;
          self->markClosed();
          co_return;
        }
        next = std::min(due, now + kSilenceCheckInterval);
      }
      bool slept = co_await sleepUntil(open, next);
      if (!slept) co_return;
    }
  }

  asio::any_io_executor ex_;
  asio::experimental::channel<void(ErrorCode, WriteItem)> queue_;
  std::shared_ptr<asio::ssl::context> ssl_;
  beast::flat_buffer readBuffer_;
  Error failed_;
  bool stopped_ = false;
  bool writeTimedOut_ = false;
  Clock::time_point lastHeard_ = Clock::now();
  // Ends when the connection closes: what waits on the connection's time
  // (the silence watch) stops then.
  ContextPtr open_;
  bool silent_ = false;
  std::atomic<std::int64_t>* roundTripSink_ = nullptr;
  std::optional<Clock::time_point> pingSentAt_;

  // Completion token of the writer's WebSocket operations: awaited, with the
  // error in `ec`, and ended by abortWrite.
  auto writeToken(ErrorCode& ec) {
    return asio::bind_cancellation_slot(writeCancel_.slot(), asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  // Takes whatever is queued at once and writes it frame after frame, in
  // queue order (pings and the close frame included), without going back
  // through the event loop between frames.
  static asio::awaitable<void> writerLoop(std::shared_ptr<Impl> self) {
    std::vector<WriteItem> batch;
    std::vector<Error> results;
    bool stop = false;
    while (!stop) {
      ErrorCode ec;
      WriteItem first = co_await self->queue_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      batch.push_back(std::move(first));
      auto take = [&batch](ErrorCode, WriteItem item) { batch.push_back(std::move(item)); };
      while (batch.size() < kWriteQueueDepth && self->queue_.try_receive(take)) {
      }
      // The frames of a batch are held back and leave with the last one in
      // one socket write; they count as written once it is. A close frame
      // waits for the server's answer, so it goes out at once.
      const bool gather = batch.size() > 1;
      if (gather) self->holdWrites(true);
      results.assign(batch.size(), Error{});
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (gather && (i + 1 == batch.size() || batch[i].kind == WriteItem::Kind::Close)) self->holdWrites(false);
        stop = stop || batch[i].kind == WriteItem::Kind::Stop;
        results[i] = stop ? closedConnection() : self->failed_;
        if (!results[i]) {
          Error performed = co_await self->perform(batch[i]);
          results[i] = performed;
        }
      }
      if (gather && results.back()) {
        for (auto& result : results) {
          if (!result) result = results.back();
        }
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].done) batch[i].done->complete(results[i]);
      }
      // The frames go now, not when the next batch comes: a burst of large
      // replies would otherwise stay in memory until the next ping.
      batch.clear();
    }
    self->stopped_ = true;
    while (self->queue_.try_receive([](ErrorCode, WriteItem it) {
      if (it.done) it.done->complete(closedConnection());
    })) {
    }
    self->queue_.close();
  }

  asio::awaitable<void> writeFrame(const WriteItem& item, ErrorCode& ec) {
    // (no co_await inside switch: GCC 12 miscompiles it)
    if (item.kind == WriteItem::Kind::Text) {
      co_await doWrite(item.payload, ec);
    } else if (item.kind == WriteItem::Kind::Ping) {
      pingSentAt_ = Clock::now();
      co_await doPing(item.payload, ec);
    } else if (item.kind == WriteItem::Kind::Close) {
      co_await doClose(ec);
    }
  }

  asio::awaitable<Error> perform(const WriteItem& item) {
    ErrorCode ec;
    bool timedOut = false;
    if (item.deadline == Clock::duration{}) {
      co_await writeFrame(item, ec);
    } else {
      // A frame that is not out in time gives the connection up: closing
      // the socket is what ends the write.
      std::weak_ptr<Impl> weak = weak_from_this();
      auto writing = writeFrame(item, ec);
      DeadlineAbort giveUp = [weak] {
        if (auto self = weak.lock()) {
          self->closeSocket();
          self->abortWrite();
        }
      };
      bool inTime = co_await withDeadline(std::move(writing), item.deadline, std::move(giveUp));
      timedOut = !inTime;
    }
    if (item.kind == WriteItem::Kind::Close) {
      markClosed();
      co_return Error{};
    }
    if (ec || timedOut) {
      Error err = makeError(timedOut ? std::string(kIOTimeout) : describeWebSocketError(ec));
      failed_ = err;
      closeSocket();
      co_return err;
    }
    co_return Error{};
  }
};

namespace {

template <class Ws>
class StreamImpl : public WsConn::Impl {
 public:
  template <class... Args>
  explicit StreamImpl(asio::any_io_executor ex, Args&&... args) : Impl(ex), ws(ex, std::forward<Args>(args)...) {}

  asio::awaitable<void> doRead(beast::flat_buffer& buffer, ErrorCode& ec) override {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> doWrite(const std::string& text, ErrorCode& ec) override {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), writeToken(ec));
  }
  asio::awaitable<void> doPing(const std::string& payload, ErrorCode& ec) override {
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    co_await ws.async_ping(data, writeToken(ec));
  }
  asio::awaitable<void> doClose(ErrorCode& ec) override {
    co_await ws.async_close(websocket::close_reason(websocket::close_code::normal), writeToken(ec));
  }
  void closeSocket() override {
    ErrorCode ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
  void holdWrites(bool hold) override {
    if (hold) {
      ws.next_layer().cork();
    } else {
      ws.next_layer().uncork();
    }
  }
  int receivedCloseCode() const override { return ws.reason().code; }
  std::string receivedCloseReason() const override { return std::string(ws.reason().reason.c_str()); }

  Ws ws;
};

using PlainImpl = StreamImpl<websocket::stream<CorkedStream<beast::tcp_stream>>>;
using TlsImpl = StreamImpl<websocket::stream<CorkedStream<beast::ssl_stream<beast::tcp_stream>>>>;

struct Target {
  bool tls = false;
  std::string host;  // name or address, without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string path;        // path and query
};

Result<Target> parseTarget(const std::string& text) {
  auto url = parseURL(text);
  if (!url) return url.error();
  Target t;
  if (url->scheme == "wss") {
    t.tls = true;
  } else if (url->scheme != "ws") {
    return makeError("malformed ws or wss URL");
  }
  t.host = url->hostname();
  if (t.host.empty()) return makeError("malformed ws or wss URL");
  t.port = url->portOrDefault();
  t.hostHeader = url->host;
  t.path = url->path.empty() ? "/" : url->path;
  // A forced empty query keeps its question mark, so "/p?" is not sent as "/p".
  if (!url->rawQuery.empty() || url->forceQuery) t.path += "?" + url->rawQuery;
  return t;
}

template <class ImplT>
asio::awaitable<Error> upgrade(ImplT& impl, const Target& target, const WsDialOptions& options,
                               std::optional<HandshakeResponse>* refused) {
  beast::get_lowest_layer(impl.ws).expires_never();
  impl.ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto headers = options.headers;
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  ErrorCode ec;
  co_await impl.ws.async_handshake(res, target.hostHeader, target.path, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      if (refused) {
        HandshakeResponse reply;
        reply.status = static_cast<int>(res.result_int());
        reply.statusLine = std::to_string(reply.status);
        if (!res.reason().empty()) reply.statusLine += " " + std::string(res.reason());
        reply.body = res.body().substr(0, kRefusedBodyLimit);
        *refused = reply;
      }
      co_return makeError("websocket: bad handshake");
    }
    co_return makeError(describeWebSocketError(ec));
  }
  impl.ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
    impl.heard();
    if (kind == websocket::frame_type::pong) impl.heardPong();
  });
  impl.ws.read_message_max(kMaxChannelMessageBytes);
  impl.ws.auto_fragment(false);
  // Client frames are masked through this buffer: one TCP chunk of 64 KiB,
  // base64-encoded in its message, fits in one write.
  impl.ws.write_buffer_bytes(kMaskBufferBytes);
  co_return Error{};
}

// The connection, the TLS handshake and the upgrade, one after the other.
template <class ImplT>
asio::awaitable<Error> openOn(ImplT& impl, const Target& target, const std::string& proxy, const WsDialOptions& options,
                              std::optional<HandshakeResponse>* refused, DialCanceler& canceler) {
  Error err;
  // The CONNECT request carries the proxy's password: it is never sent in
  // clear text to a proxy that expects TLS.
  auto parsedProxy = parseURL(proxy);
  if (!proxy.empty() && parsedProxy && parsedProxy->scheme == "https") {
    err = makeError(std::string(kHTTPSProxyRefused) + " for the control channel");
  } else {
    err = co_await dialTcp(beast::get_lowest_layer(impl.ws), target.host, target.port, proxy, canceler);
  }
  if constexpr (std::is_same_v<ImplT, TlsImpl>) {
    if (!err) err = co_await handshakeTls(impl.ws.next_layer().next_layer(), target.host, true);
  }
  if (!err) err = co_await upgrade(impl, target, options, refused);
  co_return err;
}

// The dial ends early when the context ends or the handshake time is up:
// the socket is closed, so every pending step fails at once.
template <class ImplT>
asio::awaitable<Error> dialOn(ImplT& impl, const ContextPtr& ctx, const Target& target, const std::string& proxy,
                              const WsDialOptions& options, std::optional<HandshakeResponse>* refused) {
  DialCanceler canceler;
  DeadlineAbort abort = [&impl, &canceler] {
    canceler.cancel();
    impl.closeSocket();
  };
  bool canceled = false;
  ScopedHook interrupt(ctx, [&canceled, abort] {
    canceled = true;
    abort();
  });
  auto opening = openOn(impl, target, proxy, options, refused, canceler);
  DeadlineAbort giveUp = abort;
  auto opened = co_await withDeadline(std::move(opening), options.handshakeTimeout, std::move(giveUp));
  if (canceled) co_return ctx->err() ? ctx->err() : contextCanceled();
  if (!opened) co_return makeError("dial " + target.host + ":" + target.port + ": " + kIOTimeout);
  co_return *opened;
}

}  // namespace

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  // The writer still holds the Impl at this point; without the Stop it would wait on the queue for
  // good.
  if (impl_) impl_->shutdown();
}

asio::awaitable<Result<std::shared_ptr<WsConn>>> WsConn::dial(ContextPtr ctx, std::string url, WsDialOptions options,
                                                              std::optional<HandshakeResponse>* refused) {
  auto target = parseTarget(url);
  if (!target) co_return target.error();
  auto ex = co_await asio::this_coro::executor;
  std::string proxy = proxyForURL(url);
  std::shared_ptr<Impl> impl;
  Error err;
  if (target->tls) {
    auto ssl = makeClientTlsContext(true);
    auto tls = std::make_shared<TlsImpl>(ex, *ssl);
    tls->ssl_ = ssl;
    err = co_await dialOn(*tls, ctx, *target, proxy, options, refused);
    impl = tls;
  } else {
    auto plain = std::make_shared<PlainImpl>(ex);
    err = co_await dialOn(*plain, ctx, *target, proxy, options, refused);
    impl = plain;
  }
  if (err) {
    // The writer has not been started yet, so closing the socket is enough and no Stop is needed.
    impl->closeSocket();
    co_return err;
  }
  impl->start();
  co_return std::make_shared<WsConn>(impl);
}

asio::awaitable<Result<std::string>> WsConn::read(std::optional<std::chrono::steady_clock::duration> deadline) {
  auto text = co_await readInPlace(deadline);
  if (!text) co_return text.error();
  // Copies the text out of the read buffer, so the result survives the next read, unlike
  // readInPlace's view.
  co_return std::string(*text);
}

asio::awaitable<Result<std::string_view>> WsConn::readInPlace(
    std::optional<std::chrono::steady_clock::duration> deadline) {
  auto impl = impl_;
  ErrorCode ec;
  // The buffer keeps its room from one message to the next; only the room
  // of an unusually large message is given back.
  impl->readBuffer_.clear();
  if (impl->readBuffer_.capacity() > kKeptReadBufferBytes) impl->readBuffer_.shrink_to_fit();
  bool timedOut = false;
  if (deadline) {
    // A read that is late closes the connection: that, not the cancellation
    // that follows (which would leave the stream broken), ends it.
    std::weak_ptr<Impl> weak = impl;
    auto reading = impl->doRead(impl->readBuffer_, ec);
    DeadlineAbort giveUp = [weak] {
      if (auto self = weak.lock()) self->markClosed();
    };
    bool inTime = co_await withDeadline(std::move(reading), *deadline, std::move(giveUp));
    timedOut = !inTime;
  } else {
    co_await impl->doRead(impl->readBuffer_, ec);
  }
  if (timedOut || impl->silent_) co_return makeError(kIOTimeout);
  impl->heard();
  if (ec) {
    impl->markClosed();
    // A close frame that arrived is the reason, also when answering it
    // failed on a connection the server had already shut.
    int code = impl->receivedCloseCode();
    if (ec == websocket::error::closed || code != 0) {
      std::string text = "websocket: close " + std::to_string(code);
      if (code == 1000) text += " (normal)";
      if (auto reason = impl->receivedCloseReason(); !reason.empty()) text += ": " + terminalSafe(reason);
      co_return makeError(text);
    }
    co_return makeError(describeWebSocketError(ec));
  }
  auto data = impl->readBuffer_.data();
  co_return std::string_view(static_cast<const char*>(data.data()), data.size());
}

asio::awaitable<Error> WsConn::write(std::string text) {
  auto impl = impl_;
  Error err = co_await impl->enqueueAndWait(WriteItem::Kind::Text, std::move(text), Clock::duration{});
  co_return err;
}

// Returns once the text is queued. If writing it fails later, the caller learns of it only from a
// later call.
asio::awaitable<Error> WsConn::send(std::string text) {
  auto impl = impl_;
  WriteItem item{WriteItem::Kind::Text, std::move(text), Clock::duration{}, nullptr};
  Error err = co_await impl->enqueue(std::move(item));
  co_return err;
}

asio::awaitable<Error> WsConn::ping(std::string payload, std::chrono::steady_clock::duration deadline) {
  auto impl = impl_;
  Error err = co_await impl->enqueueAndWait(WriteItem::Kind::Ping, std::move(payload), deadline);
  co_return err;
}

asio::awaitable<void> WsConn::close(std::chrono::steady_clock::duration deadline) {
  auto impl = impl_;
  if (!impl->failed_) {
    // The frame's own deadline starts only once the writer takes it: behind
    // a full queue or a stalled write it would wait without end, so the
    // whole wait is bounded here.
    auto sent = std::make_shared<WriteDone>(impl->ex_);
    asio::co_spawn(
        impl->ex_,
        [impl, sent, deadline]() -> asio::awaitable<void> {
          std::string none;
          Error err = co_await impl->enqueueAndWait(WriteItem::Kind::Close, std::move(none), deadline);
          sent->complete(std::move(err));
        },
        asio::detached);
    if (!sent->finished) co_await sent->wake.waitFor(deadline);
  }
  impl->shutdown();
}

void WsConn::setSilenceLimit(std::chrono::steady_clock::duration limit) {
  impl_->heard();
  asio::co_spawn(impl_->ex_, Impl::watchSilence(impl_, impl_->open_, limit), asio::detached);
}

void WsConn::recordRoundTrips(std::atomic<std::int64_t>* sink) { impl_->roundTripSink_ = sink; }

// Closing also ends the writer task, so nothing keeps the event loop busy.
void WsConn::closeNow() { impl_->shutdown(); }

// True as well after a failed write or a missed deadline, not only after a close.
bool WsConn::isClosed() const { return static_cast<bool>(impl_->failed_); }

int WsConn::closeCode() const { return impl_->receivedCloseCode(); }

}  // namespace halvern
