#include "doctor/clock_offset.hpp"

#include <ctime>
#include <string>

namespace halvern {

std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  std::string copy(text);
  std::tm tm{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<std::int64_t> clockOffsetSeconds(std::string_view dateHeader, std::int64_t nowSeconds) {
  auto server = parseHTTPDate(dateHeader);
  if (!server) return std::nullopt;
  return *server - nowSeconds;
}

}  // namespace halvern
