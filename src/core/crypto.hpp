#pragma once
// Hashes, MACs and secure random bytes (OpenSSL).
#include <string>
#include <string_view>

namespace halvern {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lowercase hex characters
std::string hmacSHA256(std::string_view key, std::string_view data);  // 32 raw bytes
// Secure random bytes; aborts only if the system's random source is broken.
std::string randomBytes(size_t count);
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace halvern
