#pragma once
// The verdict of `doctor`: whether this machine can take part in a direct
// connection, or the first thing found in the way, in the order a user
// would have to mend them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "direct/nat_mapping.hpp"

namespace halvern {

inline constexpr const char* kDoctorVerdictOK = "direct connections should work";

// Past this many seconds between this clock and the server's, `doctor`
// reports the offset (authorizations carry expiry times).
inline constexpr std::int64_t kClockOffsetNoticeSeconds = 5;

struct DoctorFindings {
  std::size_t stunServers = 0;   // configured or announced
  std::size_t stunAnswered = 0;  // of those, how many answered
  NatMapping mapping = NatMapping::unknown;
  bool portMapping = false;  // the gateway maps a port for this machine
  std::optional<std::int64_t> clockOffsetSeconds;
  bool buffersTooSmall = false;
};

bool clockOffsetNoticeable(std::optional<std::int64_t> offsetSeconds);

// kDoctorVerdictOK, or one sentence naming what stands in the way.
std::string doctorVerdict(const DoctorFindings& findings);

}  // namespace halvern
