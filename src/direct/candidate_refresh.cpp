#include "direct/candidate_refresh.hpp"

#include <boost/asio/ip/address.hpp>
#include <set>

namespace halvern {

namespace {

bool isLoopback(const DirectCandidate& c) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(c.Host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace

std::vector<DirectCandidate> refreshedCandidates(const std::vector<DirectCandidate>& current, int port,
                                                 const std::vector<std::string>& hostIPs,
                                                 const std::optional<MappedAddress>& mapped) {
  std::vector<DirectCandidate> out;
  std::set<std::string> seen;
  // A candidate still at its address keeps what gathering classified there
  // (the NAT's mapping); one at a new address is unclassified until gathered
  // again, as a stale class could rule a working path out.
  auto add = [&](DirectCandidate c) {
    if (c.Mapping.empty()) {
      for (const auto& was : current) {
        if (was.Type == c.Type && was.address() == c.address()) c.Mapping = was.Mapping;
      }
    }
    if (seen.insert(c.address()).second) out.push_back(std::move(c));
  };
  for (const auto& ip : hostIPs) add({kCandidateHost, "udp", ip, port});
  if (mapped && !mapped->host.empty() && mapped->port != 0) add({kCandidateSrflx, "udp", mapped->host, mapped->port});
  std::vector<DirectCandidate> loopback;
  for (const auto& c : current) {
    if (isLoopback(c)) {
      loopback.push_back(c);
    } else if (c.Type == kCandidateSrflx) {
      if (!mapped) add(c);
    } else if (c.Type != kCandidateHost) {
      add(c);
    }
  }
  for (auto& c : loopback) add(std::move(c));
  return out;
}

std::string candidatesText(const std::vector<DirectCandidate>& candidates) {
  std::string text;
  for (const auto& c : candidates) {
    if (!text.empty()) text += ", ";
    text += c.Type + " " + c.address();
  }
  return text.empty() ? "none" : text;
}

}  // namespace halvern
