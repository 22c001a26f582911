#pragma once
// The messages that ask a router for a UDP port mapping: PCP's MAP opcode
// and NAT-PMP's mapping and external-address requests. Pure codecs; the
// exchange with the gateway is port_mapper.hpp's.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace halvern {

// Both protocols listen on this port of the gateway.
inline constexpr unsigned short kPortMappingServerPort = 5351;

using PcpNonce = std::array<std::uint8_t, 12>;

// A mapping the router granted: its external address and how long it lasts.
struct GrantedMapping {
  std::string externalHost;  // canonical IPv4 text; empty when the reply does not carry it
  int externalPort = 0;
  std::uint32_t lifetime = 0;  // seconds
};

// PCP MAP of UDP `internalPort` for `lifetime` seconds (0 deletes) from
// `clientIPv4`, the address the gateway sees us at; 60 bytes.
std::vector<std::uint8_t> pcpMapRequest(const PcpNonce& nonce, std::string_view clientIPv4, int internalPort,
                                        int suggestedExternalPort, std::uint32_t lifetime);

// A PCP version mismatch: the gateway answered, but speaks an older protocol
// (a NAT-PMP server answers a PCP request with its own unsupported-version
// reply), so NAT-PMP is next.
inline constexpr const char* kPcpUnsupportedVersion = "PCP unsupported by the gateway";
// The error of that reply, one value that callers ask for with errorIs.
const Error& pcpUnsupported();

// The mapping of a PCP MAP reply to our request (same nonce, UDP, same
// internal port); an error for a refusal or a message that is not one.
Result<GrantedMapping> parsePcpMapResponse(std::span<const std::uint8_t> datagram, const PcpNonce& nonce,
                                           int internalPort);

// NAT-PMP: the external address request (2 bytes) and the UDP mapping
// request (12 bytes; lifetime 0 deletes).
std::vector<std::uint8_t> natpmpExternalAddressRequest();
std::vector<std::uint8_t> natpmpMapRequest(int internalPort, int suggestedExternalPort, std::uint32_t lifetime);

// The external address of a NAT-PMP external-address reply.
Result<std::string> parseNatpmpExternalAddress(std::span<const std::uint8_t> datagram);
// The port and lifetime of a NAT-PMP UDP mapping reply for `internalPort`
// (externalHost left empty: NAT-PMP tells it apart).
Result<GrantedMapping> parseNatpmpMapResponse(std::span<const std::uint8_t> datagram, int internalPort);

}  // namespace halvern
