#include "doctor/udp_buffer_limits.hpp"

#include <fstream>

#include "direct/datagram_socket.hpp"

namespace halvern {

namespace {

std::optional<std::int64_t> readNumber(const std::string& path) {
  std::ifstream in(path);
  std::int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

bool below(const std::optional<std::int64_t>& limit, std::int64_t wanted) { return limit && *limit < wanted; }

}  // namespace

bool UdpBufferLimits::tooSmall() const { return below(rmemMax, wanted) || below(wmemMax, wanted); }

std::string UdpBufferLimits::raiseCommand() const {
  std::string line;
  if (below(rmemMax, wanted)) line += " net.core.rmem_max=" + std::to_string(wanted);
  if (below(wmemMax, wanted)) line += " net.core.wmem_max=" + std::to_string(wanted);
  return line.empty() ? line : "sysctl -w" + line;
}

UdpBufferLimits readUdpBufferLimits(const std::string& dir) {
  UdpBufferLimits limits;
  limits.rmemMax = readNumber(dir + "/rmem_max");
  limits.wmemMax = readNumber(dir + "/wmem_max");
  limits.wanted = kDirectSocketBufferBytes;
  return limits;
}

}  // namespace halvern
