#pragma once
// The first message on a direct stream: one JSON object and a line feed,
// {"version": 2, "attempt_id", "service_id", "proof"}, at most 8192 bytes
// with the line feed. Bytes after the line feed belong to the service.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace halvern {

namespace asio = boost::asio;

class QuicStream;

inline constexpr std::int64_t kDirectHandshakeVersion = 2;
inline constexpr size_t kMaxDirectHandshake = 8192;

struct DirectHandshake {
  std::int64_t Version = 0;
  std::string AttemptID;
  std::string ServiceID;
  std::string Proof;  // base64url without padding
};

// The line as the connecting side writes it, line feed included.
std::string encodeDirectHandshake(const DirectHandshake& handshake);
// The JSON of one line (without its line feed); unknown keys are ignored.
Result<DirectHandshake> parseDirectHandshake(std::string_view line);

struct ReadHandshake {
  DirectHandshake handshake;
  std::string rest;  // what followed the line feed in the bytes read so far
};

// Reads up to and including the first line feed, at most 8192 bytes.
asio::awaitable<Result<ReadHandshake>> readDirectHandshake(QuicStream& stream);

}  // namespace halvern
