#pragma once
// The checks of the menu's text fields. Each takes the trimmed answer and
// returns no error when it is acceptable, or an error whose text the field
// shows under itself.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvern {

Error validateServerURL(std::string_view text);
Error validateHTTPEndpoint(std::string_view text);
Error validateSubdomain(std::string_view text);
Error validateHost(std::string_view text);
Error validatePort(std::string_view text);
Error validateAllowlistText(std::string_view text);
Error validateListenAddress(std::string_view text);
Error validateSimpleName(std::string_view text);
Error validateOptionalFile(std::string_view text);
Error validateRequiredFile(std::string_view text);

// Comma-separated entries, each trimmed; blank ones dropped.
std::vector<std::string> splitAllowlist(std::string_view text);

}  // namespace halvern
