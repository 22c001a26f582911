#pragma once
// How many public TCP streams one tunnel holds open at a time. Each holds a
// descriptor (its local connection); a process at its descriptor limit
// accepts nothing, not even its own channel's reconnection, so the streams
// get a share of the limit and the rest of the process keeps what it needs.
#include <sys/resource.h>

#include <cstddef>

namespace halvern {

// Descriptors kept for everything else: the control channel, local HTTP
// connections, the direct server, state files.
inline constexpr rlim_t kReservedDescriptors = 128;
inline constexpr std::size_t kMinTCPStreams = 8;
inline constexpr std::size_t kMaxTCPStreams = 16384;

// For a soft descriptor limit: half of what is left after the reserve, so
// one busy tunnel leaves room for the others of the same process.
std::size_t tcpStreamLimitFor(rlim_t descriptors);
// For the process's current soft limit.
std::size_t tcpStreamLimit();

}  // namespace halvern
