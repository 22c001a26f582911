#pragma once
// Joins a local TCP connection and a direct QUIC stream, both ways, with
// half-close: when one side ends its sending, the end is passed on (the
// stream's sending side closes, or the TCP connection is shut down for
// writing) and the other direction keeps flowing until it ends too. An error
// on either side, or the end of the context, stops both.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"

namespace halvern {

class QuicStream;
class TrafficMeter;

struct CopyResult {
  Error error;                 // the first error of either direction; none when both ended cleanly
  std::uint64_t sent = 0;      // local to peer
  std::uint64_t received = 0;  // peer to local
  // With keepUnanswered: the bytes sent while nothing had come back, as long
  // as they fit (unansweredKept false once they did not).
  std::string unanswered;
  bool unansweredKept = true;
};

// Bytes read from the local connection count as sent, bytes from the peer as
// received. `fromPeer` holds peer bytes already read off the stream; they
// reach the local connection first. Returns once both directions have ended;
// the caller closes the local connection (left open here, so that a caller
// may hand it on) and the QUIC connection.
asio::awaitable<CopyResult> copyBidi(ContextPtr ctx, asio::ip::tcp::socket& local, std::shared_ptr<QuicStream> stream,
                                     std::string fromPeer, std::shared_ptr<TrafficMeter> meter,
                                     std::size_t keepUnanswered = 0);

}  // namespace halvern
