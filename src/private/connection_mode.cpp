#include "private/connection_mode.hpp"

namespace halvern {

std::string_view connectionModeName(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::Direct:
      return "direct";
    case ConnectionMode::Relay:
      return "relay";
    case ConnectionMode::Auto:
      break;
  }
  return "auto";
}

std::optional<ConnectionMode> parseConnectionMode(std::string_view name) {
  for (auto mode : {ConnectionMode::Auto, ConnectionMode::Direct, ConnectionMode::Relay}) {
    if (connectionModeName(mode) == name) return mode;
  }
  return std::nullopt;
}

}  // namespace halvern
