#pragma once
// The datagram both sides of a direct connection send toward each other's
// candidates to open NAT mappings. It is recognised by its exact text, so the
// shared UDP socket can keep it away from the QUIC stack.
#include <cstdint>
#include <span>
#include <string_view>

namespace halvern {

inline constexpr std::string_view kPunchProbe = "halvern-punch-v1";
static_assert(kPunchProbe.size() == 16, "punch probes are exactly 16 bytes");

inline bool isPunchProbe(std::span<const uint8_t> datagram) {
  return datagram.size() == kPunchProbe.size() &&
         std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()) == kPunchProbe;
}

}  // namespace halvern
