#include "direct/punch_opening.hpp"

#include <algorithm>

#include "direct/nat_mapping.hpp"
#include "direct/punch.hpp"

namespace halvern {

namespace {

// The addresses a socket's probes reach the peer from: its reflexive
// address behind a NAT, its own addresses without one.
std::vector<std::string> probeSources(const std::vector<DirectCandidate>& own) {
  std::vector<std::string> sources;
  for (const auto& c : own) {
    if (c.Type == kCandidateSrflx) sources.push_back(c.address());
  }
  if (!sources.empty()) return sources;
  for (const auto& c : own) {
    if (c.Type == kCandidateHost) sources.push_back(c.address());
  }
  return sources;
}

}  // namespace

void markOpenedTowardPeer(std::vector<DirectCandidate>& sources, const std::vector<DirectCandidate>& toward) {
  std::vector<std::string> addresses;
  for (const auto& c : toward) {
    if (c.Network.empty() || c.Network == "udp") addresses.push_back(c.address());
  }
  if (addresses.empty()) return;
  for (auto& c : sources) {
    if (c.Type == kCandidateSrflx && natMappingFromName(c.Mapping) != NatMapping::endpointDependent) {
      c.OpenedToward = addresses;
    }
  }
}

bool punchNeedsNoOpening(const std::vector<DirectCandidate>& peer, const std::vector<DirectCandidate>& own) {
  if (natMappingOf(peer) == NatMapping::none) return true;
  if (std::any_of(peer.begin(), peer.end(), [](const DirectCandidate& c) { return c.Type == kCandidatePortMapped; })) {
    return true;
  }
  // The peer's NAT is open toward us only if it was opened toward where our
  // probes come from now, not toward an address we published before; behind
  // a NAT that maps per destination they come from a port nobody published.
  if (natMappingOf(own) == NatMapping::endpointDependent) return false;
  auto sources = probeSources(own);
  if (sources.empty()) return false;
  return std::any_of(peer.begin(), peer.end(), [&](const DirectCandidate& c) {
    return std::all_of(sources.begin(), sources.end(), [&](const std::string& address) {
      return std::find(c.OpenedToward.begin(), c.OpenedToward.end(), address) != c.OpenedToward.end();
    });
  });
}

std::chrono::steady_clock::duration punchOpeningFor(PunchSender side, BirthdayRole role,
                                                    const std::vector<DirectCandidate>& remote,
                                                    const std::vector<DirectCandidate>& own) {
  if (role == BirthdayRole::hard) return kPunchDuration;
  if (side == PunchSender::Hosting && punchNeedsNoOpening(remote, own)) {
    return std::chrono::steady_clock::duration::zero();
  }
  return kPunchOpeningPhase;
}

}  // namespace halvern
