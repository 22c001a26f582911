#pragma once
// The messages of a TCP tunnel's streams: "tcp_open" asks for a connection to
// the local service, "tcp_opened" answers it, chunks travel in "tcp_data"
// both ways and "tcp_closed" ends the stream. Their members are the channel's
// stream members (channel/message_keys.hpp).
#include <string_view>

#include "channel/message_keys.hpp"

namespace halvern {

inline constexpr std::string_view kTCPOpenType = "tcp_open";
inline constexpr std::string_view kTCPOpenedType = "tcp_opened";
inline constexpr std::string_view kTCPDataType = "tcp_data";
inline constexpr std::string_view kTCPClosedType = "tcp_closed";

}  // namespace halvern
