#include "direct/candidate_gather.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>
#include <set>

#include "direct/stun_client.hpp"

namespace halvern {

std::vector<std::string> hostInterfaceIPv4Addresses() {
  struct ifaddrs* list = nullptr;
  // A failed listing counts as no interfaces; the gathering below then still has STUN and loopback
  // to offer.
  if (::getifaddrs(&list) != 0) return {};
  // Interface index -> its addresses in the order listed.
  std::map<unsigned, std::vector<std::string>> byInterface;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    std::string text;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      // The kernel stores the address in network byte order, while address_v4 takes a host-order
      // number.
      boost::asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      text = a.to_string();
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16, bytes.begin());
      boost::asio::ip::address_v6 a(bytes);
      if (!a.is_v4_mapped()) continue;  // IPv6 addresses are not used
      text = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a).to_string();
    } else {
      continue;
    }
    // The map sorts by interface index, so the result follows the indexes even if the system lists
    // the addresses in another order.
    byInterface[::if_nametoindex(ifa->ifa_name)].push_back(std::move(text));
  }
  ::freeifaddrs(list);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& [index, addresses] : byInterface) {
    for (auto& a : addresses) {
      if (seen.insert(a).second) out.push_back(a);
    }
  }
  return out;
}

asio::awaitable<GatheredCandidates> gatherDirectCandidates(PacketConn& conn, std::vector<std::string> stunServers) {
  GatheredCandidates out;
  auto local = conn.localEndpoint();
  if (!local || local->port() == 0) co_return out;
  int port = local->port();
  std::set<std::string> seen;
  auto add = [&](const char* type, const std::string& host, int p) {
    DirectCandidate c{type, "udp", host, p};
    if (seen.insert(c.address()).second) out.candidates.push_back(std::move(c));
  };
  auto ownAddresses = hostInterfaceIPv4Addresses();
  for (const auto& ip : ownAddresses) add(kCandidateHost, ip, port);
  // The first good answer gives the reflexive candidate; a second one, from
  // another server, tells how the NAT maps the socket.
  auto answers = co_await querySTUNServersWithPacketConn(conn, stunServers, 2);
  std::vector<STUNObservation> observed;
  size_t asked = 0;
  for (auto& answer : answers) {
    if (answer.sent) ++asked;
    if (!answer.mapped || answer.mapped->host.empty() || answer.mapped->port == 0) continue;
    if (observed.size() < 2) observed.push_back({answer.server, *answer.mapped});
  }
  if (!observed.empty()) add(kCandidateSrflx, observed[0].mapped.host, observed[0].mapped.port);
  add(kCandidateHost, "127.0.0.1", port);
  if (local->address().is_v4() && !local->address().is_unspecified()) {
    ownAddresses.push_back(local->address().to_string());
  }
  out.nat = classifyNatMapping(observed, asked, ownAddresses, port);
  markNatMapping(out.candidates, out.nat);
  co_return out;
}

asio::awaitable<std::vector<DirectCandidate>> directCandidatesForPacketConn(PacketConn& conn,
                                                                            std::vector<std::string> stunServers) {
  auto gathered = co_await gatherDirectCandidates(conn, std::move(stunServers));
  co_return std::move(gathered.candidates);
}

}  // namespace halvern
