/*
 * Turns the recorded end of a QUIC connection or stream into readable text, and wraps connection
 * closes as shared error values.
 */
#include "direct/quic_errors.hpp"

#include <cstdio>

#include "core/strings.hpp"

namespace halvern {

namespace {
std::string hexCode(uint64_t code) {
  // The longest result, 0x and 16 hex digits with the final null, takes 19 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(code));
  return text;
}
}  // namespace

std::string QuicCloseError::message() const {
  // Timeouts return at once and ignore byPeer, code and reason. An application close by the peer
  // with code 16 and reason "bye" gives "connection closed by peer with application error 0x10:
  // bye".
  switch (kind) {
    case Kind::IdleTimeout:
      return "timeout: no recent network activity";
    case Kind::HandshakeTimeout:
      return "timeout: handshake did not complete in time";
    case Kind::Application:
    case Kind::Transport:
      break;
  }
  std::string text = byPeer ? "connection closed by peer" : "connection closed";
  text += kind == Kind::Application ? " with application error " : " with transport error ";
  text += hexCode(code);
  // A peer chooses its reason freely.
  if (!reason.empty()) text += ": " + terminalSafe(reason);
  return text;
}

Error makeQuicCloseError(QuicCloseError::Kind kind, bool byPeer, uint64_t code, std::string reason) {
  return Error(std::make_shared<QuicCloseError>(kind, byPeer, code, std::move(reason)));
}

std::string QuicStreamResetError::message() const { return "stream reset by peer with code " + hexCode(code); }

}  // namespace halvern
