#include "core/port.hpp"

namespace halvern {

std::optional<std::uint16_t> parsePort(std::string_view text, PortText syntax, int lowest) {
  bool negative = false;
  if (syntax == PortText::decimalInteger && !text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  if (value < lowest) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string portRangeText(std::string_view what) {
  return std::string(what) + " must be between 1 and " + std::to_string(kMaxPort);
}

}  // namespace halvern
