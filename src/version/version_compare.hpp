#pragma once
// Client version comparison, shared by the version warning and the update.
#include <cstdint>
#include <string_view>
#include <vector>

namespace halvern {

// The numeric parts of a version text: cut at ".", "-" and "+", empty pieces
// dropped, decimal pieces taken in order until the first that is not a number.
std::vector<std::int64_t> parseVersionParts(std::string_view version);

// True when current is older than other. A leading "v" is ignored; blank
// texts and "dev" never compare as older.
bool versionLess(std::string_view current, std::string_view other);

}  // namespace halvern
