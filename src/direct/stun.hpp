#pragma once
// The STUN messages this client needs (RFC 5389 framing): a Binding request
// without attributes, and the XOR-MAPPED-ADDRESS of a Binding success
// response. Parsing checks every length before it reads.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace halvern {

inline constexpr std::uint32_t kSTUNMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kSTUNBindingRequest = 0x0001;
inline constexpr std::uint16_t kSTUNBindingSuccess = 0x0101;
inline constexpr std::uint16_t kSTUNXORMappedAddress = 0x0020;
inline constexpr std::uint16_t kSTUNDefaultPort = 3478;
inline constexpr size_t kSTUNHeaderSize = 20;

using STUNTransactionID = std::array<std::uint8_t, 12>;

struct STUNRequest {
  std::vector<std::uint8_t> message;  // 20 bytes
  STUNTransactionID transactionID;
};
// A Binding request with a fresh random transaction ID.
Result<STUNRequest> newSTUNBindingRequest();

struct MappedAddress {
  std::string host;  // canonical IP text
  int port = 0;
};
Result<MappedAddress> parseSTUNXORMapped(std::span<const std::uint8_t> datagram,
                                         std::span<const std::uint8_t> transactionID);

// A Binding success response carrying one XOR-MAPPED-ADDRESS for the given
// address (for the stand-in server's responder and for tests).
std::vector<std::uint8_t> makeSTUNBindingSuccess(std::span<const std::uint8_t> transactionID, const std::string& ip,
                                                 int port);
// Whether the datagram is a Binding request (header only is checked).
bool isSTUNBindingRequest(std::span<const std::uint8_t> datagram);

}  // namespace halvern
