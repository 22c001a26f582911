#include "direct/punch_opening.hpp"

#include <algorithm>

#include "direct/nat_mapping.hpp"
#include "direct/punch.hpp"

namespace halvern {

void markOpenedTowardPeer(std::vector<DirectCandidate>& sources) {
  for (auto& c : sources) {
    if (c.Type == kCandidateSrflx && natMappingFromName(c.Mapping) != NatMapping::endpointDependent) c.Opened = true;
  }
}

bool punchNeedsNoOpening(const std::vector<DirectCandidate>& peer) {
  if (natMappingOf(peer) == NatMapping::none) return true;
  return std::any_of(peer.begin(), peer.end(),
                     [](const DirectCandidate& c) { return c.Type == kCandidatePortMapped || c.Opened; });
}

std::chrono::steady_clock::duration punchOpeningFor(PunchSender side, BirthdayRole role,
                                                    const std::vector<DirectCandidate>& remote) {
  if (role == BirthdayRole::hard) return kPunchDuration;
  if (side == PunchSender::Hosting && punchNeedsNoOpening(remote)) return std::chrono::steady_clock::duration::zero();
  return kPunchOpeningPhase;
}

}  // namespace halvern
