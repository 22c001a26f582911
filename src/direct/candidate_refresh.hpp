#pragma once
// The candidates of a socket whose machine may have moved: what gathering
// found at start, brought up to date with the interface addresses and the
// address a STUN server sees now.
#include <optional>
#include <string>
#include <vector>

#include "direct/candidate.hpp"
#include "direct/stun.hpp"

namespace halvern {

// The host candidates become `hostIPs` on `port`; the server-reflexive one
// becomes `mapped` (none when an interface has that address, as gathering
// does), and stays as it was when no STUN server answered. Loopback and
// candidates of other types are kept. The order is gathering's: interface
// addresses, then server-reflexive and others, then loopback.
std::vector<DirectCandidate> refreshedCandidates(const std::vector<DirectCandidate>& current, int port,
                                                 const std::vector<std::string>& hostIPs,
                                                 const std::optional<MappedAddress>& mapped);

// "host 10.0.0.2:4000, srflx 203.0.113.7:4000" for a log line.
std::string candidatesText(const std::vector<DirectCandidate>& candidates);

}  // namespace halvern
