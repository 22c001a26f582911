#pragma once
// The messages of the private control channel. The hosting side registers
// its services ("private_register", answered by "private_register_result")
// and is told of direct tries ("private_direct_authorize"); relayed streams
// open with "private_relay_open" (the connecting side names the service, the
// server tells the hosting side where it runs), are answered with
// "private_relay_opened", carry "private_relay_data" and end with
// "private_relay_closed". Their stream members are the channel's
// (channel/message_keys.hpp).
#include "channel/message_keys.hpp"

namespace halvern {

inline constexpr const char* kRegisterType = "private_register";
inline constexpr const char* kRegisterResultType = "private_register_result";
inline constexpr const char* kDirectAuthorizeType = "private_direct_authorize";

inline constexpr const char* kRelayOpenType = "private_relay_open";
inline constexpr const char* kRelayOpenedType = "private_relay_opened";
inline constexpr const char* kRelayDataType = "private_relay_data";
inline constexpr const char* kRelayClosedType = "private_relay_closed";

// Members of a relay open.
inline constexpr const char* kServiceIDKey = "service_id";
inline constexpr const char* kLocalHostKey = "local_host";
inline constexpr const char* kLocalPortKey = "local_port";

}  // namespace halvern
