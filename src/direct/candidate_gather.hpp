#pragma once
// The candidates of one UDP socket: its port on every IPv4 address of the
// machine's up, non-loopback interfaces, the server-reflexive address that
// the first answering STUN server saw, and loopback; and how the NAT maps
// the socket, from a second server's answer.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "direct/candidate.hpp"
#include "direct/nat_mapping.hpp"
#include "direct/packet_conn.hpp"

namespace halvern {

// IPv4 addresses of the up, non-loopback interfaces, in interface order,
// without duplicates.
std::vector<std::string> hostInterfaceIPv4Addresses();

struct GatheredCandidates {
  std::vector<DirectCandidate> candidates;
  NatMappingReport nat;  // how the NAT maps this socket
};

// Never fails: a socket without a bound port gives no candidates at all; STUN
// servers that do not answer properly are skipped. All servers are asked at
// once: the first good answer in list order is the reflexive candidate, and
// the next one classifies the mapping (marked on the candidate at the
// reflexive address).
asio::awaitable<GatheredCandidates> gatherDirectCandidates(PacketConn& conn, std::vector<std::string> stunServers);
// The candidates of gatherDirectCandidates alone.
asio::awaitable<std::vector<DirectCandidate>> directCandidatesForPacketConn(PacketConn& conn,
                                                                            std::vector<std::string> stunServers);

}  // namespace halvern
