/*
 * Builds and parses the router messages of two UDP port-mapping protocols as flat byte vectors,
 * with multi-byte numbers in big-endian order. The builders append fields one after another, so
 * the order of the calls is the wire layout. The parsers check length, version and opcode before
 * they read further, because the integer helpers do no bounds checks. When the gateway turns out
 * to speak another version, the PCP parser returns the shared pcpUnsupported error in place of an
 * ordinary one.
 */
#include "direct/port_mapping_wire.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace halvern {

namespace {

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpOpMap = 1;
constexpr std::uint8_t kPcpResponseBit = 0x80;
constexpr std::uint8_t kPcpUnsuppVersion = 1;
constexpr std::uint8_t kProtocolUDP = 17;
constexpr size_t kPcpHeaderSize = 24;
constexpr size_t kPcpMapSize = 36;

constexpr std::uint8_t kNatpmpVersion = 0;
constexpr std::uint8_t kNatpmpOpExternal = 0;
constexpr std::uint8_t kNatpmpOpMapUDP = 1;
constexpr std::uint8_t kNatpmpReplyBit = 128;

// Keeps the low 16 bits of v: 5351 (0x14E7) goes out as 0x14, then 0xE7.
void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}
// The caller must already know that at + 1 lies inside the span.
unsigned get16(std::span<const std::uint8_t> d, size_t at) { return (unsigned(d[at]) << 8) | d[at + 1]; }
std::uint32_t get32(std::span<const std::uint8_t> d, size_t at) {
  return (std::uint32_t(get16(d, at)) << 16) | get16(d, at + 2);
}

// An IPv4 address as PCP carries it: IPv4-mapped IPv6, 16 bytes.
void putMappedIPv4(std::vector<std::uint8_t>& out, std::string_view ipv4) {
  // Text that does not parse becomes sixteen zero bytes instead of an error, so the message keeps
  // its length.
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(ipv4), ec);
  auto bytes = ec ? boost::asio::ip::address_v4::bytes_type{} : a.to_bytes();
  out.insert(out.end(), 10, 0);
  out.insert(out.end(), 2, ec ? 0 : 0xff);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string ipv4Text(std::span<const std::uint8_t> d, size_t at) {
  return boost::asio::ip::address_v4({d[at], d[at + 1], d[at + 2], d[at + 3]}).to_string();
}

std::string natpmpResult(unsigned code) {
  switch (code) {
    case 1:
      return "unsupported version";
    case 2:
      return "not authorized";
    case 3:
      return "network failure";
    case 4:
      return "out of resources";
    case 5:
      return "unsupported opcode";
  }
  return "result " + std::to_string(code);
}

Error natpmpHeader(std::span<const std::uint8_t> d, std::uint8_t op, size_t size) {
  // Four bytes are enough to read a result code, so a short refusal still yields its reason; the
  // full size is demanded only after code 0. A reply carries the request's opcode plus 128, so
  // opcode 1 comes back as 129.
  if (d.size() < 4 || d[0] != kNatpmpVersion || d[1] != (kNatpmpReplyBit | op)) {
    return makeError("invalid NAT-PMP response");
  }
  if (unsigned code = get16(d, 2); code != 0) return makeError("NAT-PMP mapping refused: " + natpmpResult(code));
  if (d.size() < size) return makeError("invalid NAT-PMP response");
  return {};
}

}  // namespace

const Error& pcpUnsupported() {
  static const Error e = makeError(kPcpUnsupportedVersion);
  return e;
}

std::vector<std::uint8_t> pcpMapRequest(const PcpNonce& nonce, std::string_view clientIPv4, int internalPort,
                                        int suggestedExternalPort, std::uint32_t lifetime) {
  // The header takes 4 + 4 + 16 = 24 bytes and the MAP part 12 + 4 + 2 + 2 + 16 = 36, which makes
  // 60.
  std::vector<std::uint8_t> out{kPcpVersion, kPcpOpMap, 0, 0};
  put32(out, lifetime);
  putMappedIPv4(out, clientIPv4);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), {kProtocolUDP, 0, 0, 0});
  put16(out, static_cast<unsigned>(internalPort));
  put16(out, static_cast<unsigned>(suggestedExternalPort));
  // An all-zero IPv4 address states no preference for the external address.
  putMappedIPv4(out, "0.0.0.0");
  return out;
}

Result<GrantedMapping> parsePcpMapResponse(std::span<const std::uint8_t> d, const PcpNonce& nonce, int internalPort) {
  // A NAT-PMP server answers anything of another version with its own
  // header and "unsupported version".
  if (d.size() >= 4 && d[0] == kNatpmpVersion && get16(d, 2) == 1) return pcpUnsupported();
  if (d.size() < kPcpHeaderSize || d[0] != kPcpVersion || d[1] != (kPcpResponseBit | kPcpOpMap)) {
    // A mismatch reply may be short or carry another version number, so the response bit and the
    // result byte decide here.
    if (d.size() >= 4 && d[1] & kPcpResponseBit && d[3] == kPcpUnsuppVersion) return pcpUnsupported();
    return makeError("invalid PCP response");
  }
  if (d[3] == kPcpUnsuppVersion) return pcpUnsupported();
  if (d.size() < kPcpHeaderSize + kPcpMapSize) return makeError("invalid PCP response");
  auto map = d.subspan(kPcpHeaderSize);
  // Offsets count from the end of the header: nonce at 0, protocol at 12, internal port at 16,
  // external port at 18, address at 20. The match comes before the result code, so a refusal of
  // some other request is not taken for ours.
  if (!std::equal(nonce.begin(), nonce.end(), map.begin()) || map[12] != kProtocolUDP ||
      get16(map, 16) != static_cast<unsigned>(internalPort)) {
    return makeError("PCP response for another mapping");
  }
  if (d[3] != 0) return makeError("PCP mapping refused: result " + std::to_string(d[3]));
  static constexpr std::uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kV4Prefix), std::end(kV4Prefix), map.begin() + 20)) {
    return makeError("PCP mapping has no IPv4 address");
  }
  // The IPv4 bytes follow the 12-byte prefix, at 20 + 12 = 32; the lifetime sits in the header,
  // hence d and not map.
  return GrantedMapping{ipv4Text(map, 32), static_cast<int>(get16(map, 18)), get32(d, 4)};
}

std::vector<std::uint8_t> natpmpExternalAddressRequest() { return {kNatpmpVersion, kNatpmpOpExternal}; }

std::vector<std::uint8_t> natpmpMapRequest(int internalPort, int suggestedExternalPort, std::uint32_t lifetime) {
  std::vector<std::uint8_t> out{kNatpmpVersion, kNatpmpOpMapUDP, 0, 0};
  put16(out, static_cast<unsigned>(internalPort));
  put16(out, static_cast<unsigned>(suggestedExternalPort));
  put32(out, lifetime);
  return out;
}

Result<std::string> parseNatpmpExternalAddress(std::span<const std::uint8_t> d) {
  if (Error err = natpmpHeader(d, kNatpmpOpExternal, 12)) return err;
  return ipv4Text(d, 8);
}

Result<GrantedMapping> parseNatpmpMapResponse(std::span<const std::uint8_t> d, int internalPort) {
  if (Error err = natpmpHeader(d, kNatpmpOpMapUDP, 16)) return err;
  if (get16(d, 8) != static_cast<unsigned>(internalPort)) return makeError("NAT-PMP response for another mapping");
  return GrantedMapping{"", static_cast<int>(get16(d, 10)), get32(d, 12)};
}

}  // namespace halvern
