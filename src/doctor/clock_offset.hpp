#pragma once
// How far this machine's clock is from a server's, from the Date header of
// one of its replies.
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvern {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

// The server's time minus ours, in seconds; nothing when the date is unreadable.
std::optional<std::int64_t> clockOffsetSeconds(std::string_view dateHeader, std::int64_t nowSeconds);

}  // namespace halvern
