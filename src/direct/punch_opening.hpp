#pragma once
// How long each side's punch probes keep the small TTL (kPunchOpeningPhase).
// Full probes toward a NAT that has not yet sent toward us spoil it; they do
// no harm where nothing can be spoiled: no NAT, a port the router maps, or a
// NAT already open toward us. The connecting side knows the hosting side's
// published candidates before it asks for an attempt, so it sends small-TTL
// passes toward them while it asks and says toward which addresses on its
// reflexive candidate ("opened"): where that names the address the hosting
// side's probes leave from, they meet open state at once, and the connecting
// side dials as soon as it hears one. A peer that knows nothing of the
// member ignores it and keeps the opening phase.
#include <chrono>
#include <vector>

#include "direct/birthday.hpp"
#include "direct/candidate.hpp"
#include "direct/punch_probe.hpp"

namespace halvern {

// Marks the reflexive candidates of the connecting side's sources as open
// toward the UDP addresses of `toward` (where the opening passes went).
// Behind a NAT that maps per destination that state is at a port nobody
// published, so such a candidate stays unmarked.
void markOpenedTowardPeer(std::vector<DirectCandidate>& sources, const std::vector<DirectCandidate>& toward);

// Whether full probes from a socket published as `own` cannot spoil the NAT
// of the peer whose candidates are `peer`.
bool punchNeedsNoOpening(const std::vector<DirectCandidate>& peer, const std::vector<DirectCandidate>& own);

// How long `side`'s probes toward `remote` keep the small TTL: all along for
// the hard side of the birthday method (see birthday.hpp); not at all for the
// hosting side (published as `own`) toward a peer that needs no opening; else
// kPunchOpeningPhase. The connecting side keeps the phase: the hosting side's
// NAT has not heard of the attempt when it starts.
std::chrono::steady_clock::duration punchOpeningFor(PunchSender side, BirthdayRole role,
                                                    const std::vector<DirectCandidate>& remote,
                                                    const std::vector<DirectCandidate>& own = {});

}  // namespace halvern
