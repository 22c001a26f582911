#pragma once
// Transport settings of one QUIC connection.
#include <chrono>
#include <cstdint>

namespace halvern {

struct QuicSettings {
  // Give up a connection whose handshake has not completed by then.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  // Close a connection silent for this long (the smaller of both sides' values wins).
  std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(120);
  // While a stream is open, send a PING after this long without a packet
  // from the peer, so that neither the idle limit nor a NAT's UDP mapping
  // ends a quiet connection; zero sends none. A peer that has gone answers
  // no PING, and the idle limit still ends the connection.
  std::chrono::nanoseconds keepAliveInterval{0};
  // While stream data flows (and for kBusyKeepAliveSpan after the last of
  // it), a PING after this much silence instead: a path that breaks under a
  // transfer then has something outstanding at once, whichever side was
  // sending. Zero: keepAliveInterval alone.
  std::chrono::nanoseconds busyKeepAliveInterval{0};
  // Flow-control credit: initial windows, and how far ngtcp2 may grow them
  // when the application reads fast. They bound what a peer can make us hold.
  uint64_t streamWindow = 4 << 20;
  uint64_t connectionWindow = 8 << 20;
  uint64_t maxStreamWindow = 16 << 20;
  uint64_t maxConnectionWindow = 24 << 20;
  uint64_t maxStreamsBidi = 100;
  // Bytes a stream holds until the peer acknowledges them before write() waits.
  size_t sendBufferLimit = 8 << 20;
  // How long a closing connection waits for written data to be acknowledged.
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(10);
};

}  // namespace halvern
