// Fuzzes the reading of candidate lists from control messages: any JSON must
// give at most 16 distinct, valid UDP candidates, never a crash.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "core/json.hpp"
#include "direct/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = halvern::parseJSON(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto candidates = halvern::directCandidatesFromAny(&*parsed);
  if (candidates.size() > halvern::kMaxIncomingCandidates) std::abort();
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(c.Host, ec);
    if (ec || c.Port < 1 || c.Port > 65535 || c.Network != "udp" || c.Type.empty()) std::abort();
    if (!seen.insert(c.address()).second) std::abort();
  }
  auto ordered = halvern::orderDirectCandidates(candidates);
  if (ordered.size() != candidates.size()) std::abort();
  return 0;
}
