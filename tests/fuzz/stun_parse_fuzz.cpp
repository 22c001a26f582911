// Fuzzes the STUN answer parser: the first 12 bytes are the transaction ID
// the answer must echo, the rest is the datagram. Every input must parse or
// fail with one of the fixed messages, and never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "direct/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  std::span<const uint8_t> tid(data, 12);
  // A copy of exactly the datagram's size, so the sanitizer sees any overread.
  std::vector<uint8_t> datagram(data + 12, data + size);
  auto parsed = halvern::parseSTUNXORMapped(datagram, tid);
  if (!parsed) {
    static const std::string allowed[] = {"invalid STUN response", "invalid STUN response correlation",
                                          "STUN response did not include XOR-MAPPED-ADDRESS",
                                          "malformed STUN response length", "malformed STUN attribute length"};
    std::string message = parsed.error().message();
    bool known = false;
    for (const auto& a : allowed) known = known || message == a;
    if (!known) std::abort();
  } else if (parsed->host.empty() || parsed->port < 0 || parsed->port > 65535) {
    std::abort();
  }
  // A success answer made from what was parsed must parse back to it.
  if (parsed) {
    auto again = halvern::parseSTUNXORMapped(halvern::makeSTUNBindingSuccess(tid, parsed->host, parsed->port), tid);
    if (!again || again->host != parsed->host || again->port != parsed->port) std::abort();
  }
  return 0;
}
