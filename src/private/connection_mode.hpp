#pragma once
// How `connect` carries each local connection: direct first with the relay
// behind it, direct only, or relay only.
#include <optional>
#include <string_view>

namespace halvern {

enum class ConnectionMode { Auto, Direct, Relay };

// The name a flag, a config file and the menu use for each mode.
std::string_view connectionModeName(ConnectionMode mode);
// The mode of a name ("auto", "direct", "relay"); none for any other text.
std::optional<ConnectionMode> parseConnectionMode(std::string_view name);

}  // namespace halvern
