#pragma once
// How the NAT in front of a socket maps it: learned by asking two STUN
// servers from the same socket. None: a server sees one of the machine's own
// addresses. Endpoint-independent: both see the same address, so a peer can
// reach the socket at what STUN reported. Endpoint-dependent: each
// destination gets a mapping of its own, so the reported address is useless
// to anyone but that server. With fewer than two answers it stays unknown.
//
// A side tells its peer by a "mapping" member on the candidate that carries
// the reflexive address; peers that do not know the member ignore it.
#include <string>
#include <string_view>
#include <vector>

#include "direct/candidate.hpp"
#include "direct/stun.hpp"

namespace halvern {

enum class NatMapping { unknown, none, endpointIndependent, endpointDependent };

inline constexpr const char* kCandidateMappingKey = "mapping";

// "unknown", "none", "endpoint-independent" or "endpoint-dependent".
std::string_view natMappingName(NatMapping mapping);
// The mapping a name stands for; unknown for any other text.
NatMapping natMappingFromName(std::string_view name);

// One STUN server's answer to a query from the socket.
struct STUNObservation {
  std::string server;  // the server's address as queried
  MappedAddress mapped;
};

struct NatMappingReport {
  NatMapping mapping = NatMapping::unknown;
  std::string detail;     // what it was learned from, for the log line
  std::string reflexive;  // host:port the first answering server saw; empty without an answer
};

// `answers` in the order of the server list, `serversAsked` the number of
// distinct servers queried; `ownAddresses` the machine's IPv4 addresses,
// `localPort` the socket's port.
NatMappingReport classifyNatMapping(const std::vector<STUNObservation>& answers, size_t serversAsked,
                                    const std::vector<std::string>& ownAddresses, int localPort);

// "NAT mapping: endpoint-dependent (...)": the one line `serve` and `connect` log.
std::string natMappingLine(const NatMappingReport& report);

// Marks the candidate at the reflexive address with a known mapping.
void markNatMapping(std::vector<DirectCandidate>& candidates, const NatMappingReport& report);
// The mapping a peer's candidates announce; unknown when none does.
NatMapping natMappingOf(const std::vector<DirectCandidate>& candidates);

// Whether either side offers an address that its router maps for it (a
// candidate of type "mapped").
bool portMappingOffered(const std::vector<DirectCandidate>& local, const std::vector<DirectCandidate>& remote);
// Whether both sides' reflexive candidates share one public IP: behind one
// NAT (or one carrier's), where their own addresses may meet without it.
bool behindOnePublicAddress(const std::vector<DirectCandidate>& local, const std::vector<DirectCandidate>& remote);

}  // namespace halvern
