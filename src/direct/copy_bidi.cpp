/*
 * Runs two coroutines at once, one carrying bytes from the TCP socket to the QUIC stream and one
 * carrying them back, and returns a single result that both fill in. They share that result, the
 * `stopped` flag and both transports. A clean end closes just one direction, while the first
 * failure is recorded and stops the other as well. Until the peer's first byte arrives, the result
 * can also hold a copy of what was sent.
 */
#include "direct/copy_bidi.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "core/strings.hpp"
#include "direct/quic_stream.hpp"
#include "meter/path_counters.hpp"
#include "meter/traffic_meter.hpp"

namespace halvern {

namespace {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

asio::awaitable<CopyResult> copyBidi(ContextPtr ctx, tcp::socket& local, std::shared_ptr<QuicStream> stream,
                                     std::string fromPeer, std::shared_ptr<TrafficMeter> meter,
                                     std::size_t keepUnanswered) {
  // Stops both directions: pending reads and writes on either side fail, and
  // neither starts another on the local connection (which stays open).
  bool stopped = false;
  auto stopBoth = [&local, &stopped, stream] {
    // cancel() ends only the operations pending now, so the flag is what keeps a loop that is
    // between two operations from starting another.
    stopped = true;
    ErrorCode ignored;
    local.cancel(ignored);
    stream->reset(0);
  };
  ScopedHook stop(ctx, stopBoth);
  CopyResult result;
  result.unansweredKept = keepUnanswered > 0;
  auto stoppedError = [] { return makeError("copy stopped"); };
  // The first failure is the cause; the other direction then fails only
  // because of stopBoth.
  auto fail = [&](Error err) {
    if (!result.error) result.error = err;
    stopBoth();
    return err;
  };

  // Named, not a temporary: the coroutine reaches its captures through the lambda object, which
  // has to outlive it.
  auto localToPeer = [&]() -> asio::awaitable<Error> {
    std::vector<uint8_t> buffer(kCopyChunk);
    for (;;) {
      if (stopped) co_return stoppedError();
      ErrorCode ec;
      size_t n = co_await local.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        // End of input is no failure, so stopBoth() is not called and the peer's answer can still
        // arrive.
        stream->closeSend();
        co_return Error{};
      }
      if (ec) co_return fail(makeError("read local: " + lowerFirst(ec.message())));
      result.sent += n;
      if (meter) meter->addSent(static_cast<std::int64_t>(n));
      pathCounters().addOut(TrafficPath::direct, n);
      if (result.unansweredKept && result.received == 0) {
        // The copy is whole or absent. With a limit of 100, chunks of 60 and 30 are kept, and a
        // further 20 would make 110, so all of it is dropped. Swapping with an empty string
        // releases the memory, which clear() need not do.
        if (result.unanswered.size() + n <= keepUnanswered) {
          result.unanswered.append(reinterpret_cast<const char*>(buffer.data()), n);
        } else {
          result.unansweredKept = false;
          std::string().swap(result.unanswered);
        }
      }
      if (Error err = co_await stream->write(std::span<const uint8_t>(buffer.data(), n))) co_return fail(err);
    }
  };

  auto peerToLocal = [&]() -> asio::awaitable<Error> {
    // Sized to hold `fromPeer` whole even above 64 KiB. The first pass forwards it without
    // reading; when it is empty, n is 0 and the loop reads at once.
    std::vector<uint8_t> buffer(std::max(kCopyChunk, fromPeer.size()));
    size_t n = fromPeer.size();
    std::copy(fromPeer.begin(), fromPeer.end(), buffer.begin());
    bool first = true;
    for (;;) {
      if (!first || n == 0) {
        auto read = co_await stream->readSome(buffer);
        if (!read) co_return fail(read.error());
        n = *read;
        if (n == 0) {
          ErrorCode ignored;
          local.shutdown(tcp::socket::shutdown_send, ignored);
          co_return Error{};
        }
      }
      first = false;
      result.received += n;
      if (meter) meter->addReceived(static_cast<std::int64_t>(n));
      pathCounters().addIn(TrafficPath::direct, n);
      // An answer came: what was sent reached the far side.
      if (result.unansweredKept) {
        result.unansweredKept = false;
        std::string().swap(result.unanswered);
      }
      // A stop may have come while the read was pending, and a write started after the cancel
      // would not be cancelled by it.
      if (stopped) co_return stoppedError();
      ErrorCode ec;
      co_await asio::async_write(local, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(makeError("write local: " + lowerFirst(ec.message())));
    }
  };

  // `&&` cancels the other side only on an exception. Errors here are returned as values, so it
  // waits for both, and fail() has to do the stopping.
  auto up = localToPeer();
  auto down = peerToLocal();
  (void)co_await (std::move(up) && std::move(down));
  co_return result;
}

}  // namespace halvern
