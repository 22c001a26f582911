#include "tunnel/tcp_stream_limit.hpp"

#include <algorithm>

namespace halvern {

std::size_t tcpStreamLimitFor(rlim_t descriptors) {
  if (descriptors == RLIM_INFINITY) return kMaxTCPStreams;
  rlim_t spare = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(spare / 2, kMaxTCPStreams)), kMinTCPStreams,
                                 kMaxTCPStreams);
}

std::size_t tcpStreamLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tcpStreamLimitFor(1024);
  return tcpStreamLimitFor(limit.rlim_cur);
}

}  // namespace halvern
