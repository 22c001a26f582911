#pragma once
// Times written for machines.
#include <chrono>
#include <string>

namespace halvern {

// RFC 3339 in UTC to the microsecond: "2027-01-02T13:16:05.123456Z".
std::string formatRFC3339(std::chrono::system_clock::time_point time);

}  // namespace halvern
