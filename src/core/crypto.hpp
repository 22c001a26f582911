#pragma once
// Hashes, MACs and secure random bytes (OpenSSL).
#include <memory>
#include <string>
#include <string_view>

namespace halvern {

std::string sha256(std::string_view data);                            // 32 raw bytes
std::string sha256Hex(std::string_view data);                         // 64 lowercase hex characters
std::string hmacSHA256(std::string_view key, std::string_view data);  // 32 raw bytes
// Secure random bytes; aborts only if the system's random source is broken.
std::string randomBytes(size_t count);
bool constantTimeEquals(std::string_view a, std::string_view b);

// SHA-256 over data that arrives in pieces (a download hashed as it streams).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  std::string finishHex();  // 64 lowercase hex characters; call once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvern
