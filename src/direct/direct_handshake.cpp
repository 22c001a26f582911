/*
 * Writes and reads the JSON line that opens a direct stream. The reader collects bytes until a
 * line feed turns up, passes the text before it to the parser, and returns the surplus bytes with
 * the result. Version and proof are only carried here, not compared with anything.
 */
#include "direct/direct_handshake.hpp"

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "direct/quic_stream.hpp"

namespace halvern {

namespace json = boost::json;

std::string encodeDirectHandshake(const DirectHandshake& h) {
  // Keys in this order: version, attempt_id, service_id, proof.
  json::object message;
  message["version"] = h.Version;
  message["attempt_id"] = h.AttemptID;
  message["service_id"] = h.ServiceID;
  message["proof"] = h.Proof;
  return encodeJSON(message) + "\n";
}

Result<DirectHandshake> parseDirectHandshake(std::string_view line) {
  auto parsed = parseJSON(line);
  if (!parsed) return wrapError("direct handshake", parsed.error());
  if (!parsed->is_object()) return makeError("direct handshake is not a JSON object");
  DirectHandshake out;
  JsonFields fields(*parsed, "directHandshake");
  fields.read("version", out.Version)
      .read("attempt_id", out.AttemptID)
      .read("service_id", out.ServiceID)
      .read("proof", out.Proof);
  if (Error err = fields.error()) return wrapError("direct handshake", err);
  return out;
}

asio::awaitable<Result<ReadHandshake>> readDirectHandshake(QuicStream& stream) {
  // One byte more than a line may have, so an over-long line shows as such.
  std::string buffer(kMaxDirectHandshake + 1, '\0');
  size_t filled = 0;
  for (;;) {
    auto n =
        co_await stream.readSome(std::span(reinterpret_cast<uint8_t*>(buffer.data()) + filled, buffer.size() - filled));
    if (!n) co_return n.error();
    if (*n == 0) co_return makeError("direct handshake ended before its line feed");
    // Only the new bytes are searched, as earlier rounds found no line feed in theirs.
    size_t scanFrom = filled;
    filled += *n;
    size_t feed = std::string_view(buffer).substr(0, filled).find('\n', scanFrom);
    if (feed != std::string_view::npos) {
      // The line feed counts towards the limit: at index 8191 the line has 8192 bytes and passes,
      // at index 8192 it has 8193 and fails.
      if (feed + 1 > kMaxDirectHandshake) break;
      auto handshake = parseDirectHandshake(std::string_view(buffer).substr(0, feed));
      if (!handshake) co_return handshake.error();
      // With 100 bytes read and the line feed at index 79, rest gets the 20 bytes from index 80.
      co_return ReadHandshake{std::move(*handshake), buffer.substr(feed + 1, filled - feed - 1)};
    }
    // Stopping at a full buffer also keeps the next read from being given an empty span.
    if (filled == buffer.size()) break;
  }
  co_return makeError("direct handshake exceeds maximum size");
}

}  // namespace halvern
