#pragma once
// The kernel's limits on UDP socket buffers against what the direct path's
// socket asks for.
#include <cstdint>
#include <optional>
#include <string>

namespace halvern {

inline constexpr const char* kProcNetCoreDir = "/proc/sys/net/core";

struct UdpBufferLimits {
  std::optional<std::int64_t> rmemMax;  // unread when the file is missing
  std::optional<std::int64_t> wmemMax;
  std::int64_t wanted = 0;

  bool tooSmall() const;
  // "sysctl -w net.core.rmem_max=N net.core.wmem_max=N" naming only the
  // limits below what is wanted; empty when none is.
  std::string raiseCommand() const;
};

// Reads rmem_max and wmem_max from dir.
UdpBufferLimits readUdpBufferLimits(const std::string& dir = kProcNetCoreDir);

}  // namespace halvern
