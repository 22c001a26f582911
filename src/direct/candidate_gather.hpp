#pragma once
// The candidates of one UDP socket: its port on every IPv4 address of the
// machine's up, non-loopback interfaces, the server-reflexive address that
// the first answering STUN server saw, and loopback.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "direct/candidate.hpp"
#include "direct/packet_conn.hpp"

namespace halvern {

// IPv4 addresses of the up, non-loopback interfaces, in interface order,
// without duplicates.
std::vector<std::string> hostInterfaceIPv4Addresses();

// Never fails: a socket without a bound port gives no candidates at all; STUN
// servers that do not answer properly are skipped.
asio::awaitable<std::vector<DirectCandidate>> directCandidatesForPacketConn(PacketConn& conn,
                                                                            std::vector<std::string> stunServers);

}  // namespace halvern
