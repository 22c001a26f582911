#pragma once
// Session records, sessions/<key>.json: {"session_id": ...}. They let a
// restarted tunnel or runtime resume the server-side agent session it had.
#include <string>
#include <vector>

#include "core/result.hpp"

namespace halvern {

// SHA-256 (hex) of the trimmed token, then for each part a zero byte and the
// trimmed part.
std::string makeSessionFileKey(std::string_view token, const std::vector<std::string>& parts);
// A missing file gives an empty ID.
Result<std::string> loadSessionID(const std::string& key);
Error saveSessionID(const std::string& key, const std::string& sessionID);
Error deleteSessionID(const std::string& key);

}  // namespace halvern
