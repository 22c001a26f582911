/*
 * Encodes and decodes STUN messages as big-endian bytes. A request's random transaction ID serves
 * twice in the answer: parseSTUNXORMapped demands the same ID, and together with the cookie it
 * forms the key that masks the address. The parser checks the header first, then walks the
 * attributes until it finds a usable address. makeSTUNBindingSuccess builds what the parser reads,
 * and isSTUNBindingRequest recognizes what to answer.
 */
#include "direct/stun.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "core/crypto.hpp"

namespace halvern {

namespace {

// Big-endian, with no bounds check: callers make sure that at + 1 is inside the span.
std::uint16_t read16(std::span<const std::uint8_t> b, size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t read32(std::span<const std::uint8_t> b, size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// The magic cookie followed by the transaction ID: the XOR key of addresses.
std::array<std::uint8_t, 16> xorKey(std::span<const std::uint8_t> transactionID) {
  std::array<std::uint8_t, 16> key{};
  key[0] = 0x21;
  key[1] = 0x12;
  key[2] = 0xA4;
  key[3] = 0x42;
  // Fills the 12 bytes after the cookie, so a longer ID would write past the key; the parser
  // checks the size first.
  std::copy(transactionID.begin(), transactionID.end(), key.begin() + 4);
  return key;
}

}  // namespace

Result<STUNRequest> newSTUNBindingRequest() {
  STUNRequest request;
  std::string random = randomBytes(request.transactionID.size());
  std::memcpy(request.transactionID.data(), random.data(), request.transactionID.size());
  put16(request.message, kSTUNBindingRequest);
  // No attributes follow the header, so the length field is zero and the message is 2 + 2 + 4 + 12
  // = 20 bytes.
  put16(request.message, 0);
  put32(request.message, kSTUNMagicCookie);
  request.message.insert(request.message.end(), request.transactionID.begin(), request.transactionID.end());
  return request;
}

Result<MappedAddress> parseSTUNXORMapped(std::span<const std::uint8_t> datagram,
                                         std::span<const std::uint8_t> transactionID) {
  if (transactionID.size() != 12 || datagram.size() < kSTUNHeaderSize || read16(datagram, 0) != kSTUNBindingSuccess ||
      read32(datagram, 4) != kSTUNMagicCookie) {
    return makeError("invalid STUN response");
  }
  size_t length = read16(datagram, 2);
  // The length field leaves out the header: an answer with one IPv4 address has 4 + 8 = 12 there
  // and 32 bytes in all. Trailing bytes or a cut datagram are refused.
  if (length % 4 != 0 || length != datagram.size() - kSTUNHeaderSize ||
      !std::equal(transactionID.begin(), transactionID.end(), datagram.begin() + 8)) {
    return makeError("invalid STUN response correlation");
  }
  auto key = xorKey(transactionID);
  size_t at = kSTUNHeaderSize;
  while (true) {
    size_t remaining = datagram.size() - at;
    if (remaining == 0) return makeError("STUN response did not include XOR-MAPPED-ADDRESS");
    if (remaining < 4) return makeError("malformed STUN response length");
    std::uint16_t type = read16(datagram, at);
    size_t valueLength = read16(datagram, at + 2);
    size_t value = at + 4;
    // At least 4 bytes remained, so value is at most the datagram size and the subtraction cannot
    // wrap.
    if (valueLength > datagram.size() - value) return makeError("malformed STUN attribute length");
    if (type == kSTUNXORMappedAddress && valueLength >= 8) {
      std::uint8_t family = datagram[value + 1];
      // The port is masked with the top half of the cookie: 3478 (0x0D96) travels as 0x2C84.
      int port = read16(datagram, value + 2) ^ 0x2112;
      if (family == 1) {
        boost::asio::ip::address_v4::bytes_type bytes{};
        // IPv4 needs only the cookie part of the key: a first byte of 0x0A travels as 0x2B.
        for (size_t i = 0; i < 4; ++i) bytes[i] = datagram[value + 4 + i] ^ key[i];
        return MappedAddress{boost::asio::ip::address_v4(bytes).to_string(), port};
      }
      if (family == 2 && valueLength >= 20) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        for (size_t i = 0; i < 16; ++i) bytes[i] = datagram[value + 4 + i] ^ key[i];
        boost::asio::ip::address_v6 v6(bytes);
        // An IPv4-mapped address is written in its IPv4 form.
        std::string host = v6.is_v4_mapped()
                               ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string()
                               : v6.to_string();
        return MappedAddress{host, port};
      }
    }
    // Skip the value and its padding; the padding may run up to the end.
    size_t padded = (valueLength + 3) & ~size_t{3};
    at = std::min(datagram.size(), value + padded);
  }
}

std::vector<std::uint8_t> makeSTUNBindingSuccess(std::span<const std::uint8_t> transactionID, const std::string& ip,
                                                 int port) {
  auto key = xorKey(transactionID);
  // Throws when ip is not an address, since no error_code is passed.
  auto address = boost::asio::ip::make_address(ip);
  std::vector<std::uint8_t> value;
  value.push_back(0);
  value.push_back(address.is_v4() ? 1 : 2);
  put16(value, static_cast<std::uint16_t>(port ^ 0x2112));
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) value.push_back(bytes[i] ^ key[i]);
  } else {
    auto bytes = address.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) value.push_back(bytes[i] ^ key[i]);
  }
  std::vector<std::uint8_t> out;
  put16(out, kSTUNBindingSuccess);
  // Counts the 4-byte attribute header and the value: 4 + 8 = 12 for IPv4, 4 + 20 = 24 for IPv6.
  put16(out, static_cast<std::uint16_t>(4 + value.size()));
  put32(out, kSTUNMagicCookie);
  out.insert(out.end(), transactionID.begin(), transactionID.end());
  put16(out, kSTUNXORMappedAddress);
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

bool isSTUNBindingRequest(std::span<const std::uint8_t> datagram) {
  // The size test comes first, so the reads stay in range and the subtraction cannot wrap.
  return datagram.size() >= kSTUNHeaderSize && read16(datagram, 0) == kSTUNBindingRequest &&
         read32(datagram, 4) == kSTUNMagicCookie && read16(datagram, 2) == datagram.size() - kSTUNHeaderSize;
}

}  // namespace halvern
