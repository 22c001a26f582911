#pragma once
// Port numbers, written once: the range a port lies in, how its text reads
// and how its refusal is worded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

inline constexpr int kMaxPort = 65535;

// Whether a number is a port to connect to or listen on: 1 to 65535 (a NaN
// is not).
constexpr bool isValidPort(double port) { return port >= 1 && port <= kMaxPort; }

enum class PortText {
  // Digits only, as in an address or a URL.
  digits,
  // As a decimal integer parse reads a number a user typed: an optional
  // leading "+" or "-" too.
  decimalInteger,
};

// The port a text names: digits (any number of leading zeros) whose value
// lies from lowest (1; 0 where a socket takes "any port") to 65535. Nothing
// when the text is not one.
std::optional<std::uint16_t> parsePort(std::string_view text, PortText syntax = PortText::digits, int lowest = 1);

// "<what> must be between 1 and 65535": how a port out of range is refused.
std::string portRangeText(std::string_view what);

}  // namespace halvern
