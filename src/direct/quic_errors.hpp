#pragma once
// How a QUIC connection or stream ended, as an inspectable error value.
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace halvern {

class QuicCloseError : public ErrorValue {
 public:
  enum class Kind { Application, Transport, IdleTimeout, HandshakeTimeout };

  QuicCloseError(Kind kind, bool byPeer, uint64_t code, std::string reason)
      : kind(kind), byPeer(byPeer), code(code), reason(std::move(reason)) {}
  std::string message() const override;

  Kind kind;
  bool byPeer;    // the peer closed, rather than this side
  uint64_t code;  // application or transport error code
  std::string reason;
};

Error makeQuicCloseError(QuicCloseError::Kind kind, bool byPeer, uint64_t code, std::string reason);

// The peer abandoned its sending side of a stream (RESET_STREAM).
class QuicStreamResetError : public ErrorValue {
 public:
  explicit QuicStreamResetError(uint64_t code) : code(code) {}
  std::string message() const override;
  uint64_t code;
};

}  // namespace halvern
