#include "private/direct_reason.hpp"

#include <algorithm>
#include <array>

#include "private/direct_client.hpp"

namespace halvern {

namespace {

constexpr std::array<DirectReasonEntry, 10> kTable{{
    {DirectReason::ok, "DIRECT_OK", "nothing to do: the direct path works"},
    {DirectReason::localUdpBlocked, "LOCAL_UDP_BLOCKED",
     "no STUN server answered this machine: allow outgoing UDP in its firewall or network, or accept the relay"},
    {DirectReason::peerUdpBlocked, "PEER_UDP_BLOCKED",
     "the hosting machine publishes no public address: allow UDP to its STUN servers there, or accept the relay"},
    {DirectReason::bothEndpointDependent, "BOTH_ENDPOINT_DEPENDENT",
     "ask either router for UPnP or NAT-PMP, or accept the relay"},
    {DirectReason::peerUnreachable, "PEER_UNREACHABLE",
     "no packet got through between the two machines: check the firewalls on the way for UDP, or accept the relay"},
    {DirectReason::pinMismatch, "PIN_MISMATCH",
     "the hosting machine's key changed: restart `serve` there or check for interception"},
    {DirectReason::proofRefused, "PROOF_REFUSED",
     "the hosting machine turned the attempt away as expired, used or wrongly signed: check both clocks and try "
     "again"},
    {DirectReason::serverRefused, "SERVER_REFUSED",
     "the server refused the connection attempt: check the token and that the service is online"},
    {DirectReason::noDirectAuth, "NO_DIRECT_AUTH",
     "the server does not allow a direct connection to this service: update `serve` on the hosting machine, or "
     "accept the relay"},
    {DirectReason::peerBusy, "PEER_BUSY",
     "the hosting machine carries as many direct connections as it takes: wait for some to end, or accept the "
     "relay"},
}};

const DirectReasonEntry& entryOf(DirectReason reason) {
  for (const auto& entry : kTable) {
    if (entry.reason == reason) return entry;
  }
  return kTable.front();
}

}  // namespace

std::span<const DirectReasonEntry> directReasonTable() { return kTable; }

std::string_view directReasonCode(DirectReason reason) { return entryOf(reason).code; }

std::string_view directReasonFix(DirectReason reason) { return entryOf(reason).fix; }

std::string directReasonSuffix(DirectReason reason) { return " [" + std::string(directReasonCode(reason)) + "]"; }

DirectReason judgeDirect(const DirectFacts& f) {
  if (f.attemptRefused) return DirectReason::serverRefused;
  if (!f.directAllowed) return DirectReason::noDirectAuth;
  if (f.committed) return f.proofRefused ? DirectReason::proofRefused : DirectReason::ok;
  if (f.pinRefused) return DirectReason::pinMismatch;
  if (f.peerBusy) return DirectReason::peerBusy;
  if (f.localSocketFailed || (f.stunServers > 0 && !f.localReflexive)) return DirectReason::localUdpBlocked;
  if (f.localMapping == NatMapping::endpointDependent && f.peerMapping == NatMapping::endpointDependent &&
      !f.portMapping && !f.samePublicAddress) {
    return DirectReason::bothEndpointDependent;
  }
  if (f.stunServers > 0 && !f.peerReflexive) return DirectReason::peerUdpBlocked;
  return DirectReason::peerUnreachable;
}

std::optional<DirectImpossible> directImpossible(const DirectFacts& f) {
  if (f.stunServers > 0 && !f.localReflexive && f.peerReflexive) {
    return DirectImpossible{DirectReason::localUdpBlocked,
                            "no STUN server answered this machine: UDP does not get out"};
  }
  if (f.localMapping == NatMapping::endpointDependent && f.peerMapping == NatMapping::endpointDependent &&
      !f.portMapping && !f.samePublicAddress) {
    return DirectImpossible{DirectReason::bothEndpointDependent,
                            "both sides behind endpoint-dependent NATs and no port mapping"};
  }
  return std::nullopt;
}

bool peerPublishesAddress(const std::vector<DirectCandidate>& peer) {
  if (natMappingOf(peer) != NatMapping::unknown) return true;
  return std::any_of(peer.begin(), peer.end(), [](const DirectCandidate& c) {
    return c.Type == kCandidateSrflx || c.Type == kCandidatePortMapped;
  });
}

DirectFacts directFactsOf(const GatheredCandidates& gathered, std::size_t stunServers,
                          const PrivateConnectResponse& reply) {
  const auto& peer = reply.Service.DirectCandidates;
  DirectFacts facts;
  facts.stunServers = stunServers;
  facts.localReflexive = !gathered.nat.reflexive.empty();
  facts.localMapping = gathered.nat.mapping;
  facts.peerMapping = natMappingOf(peer);
  facts.portMapping = portMappingOffered(gathered.candidates, peer);
  facts.peerReflexive = peerPublishesAddress(peer);
  facts.samePublicAddress = behindOnePublicAddress(gathered.candidates, peer);
  return facts;
}

void noteDirectFailure(const Error& err, DirectFacts& facts) {
  if (err.message() == kUpgradeRequired) facts.directAllowed = false;
  if (errorAs<DirectCapacityError>(err)) facts.peerBusy = true;
  if (auto* tried = errorAs<DirectAttemptError>(err); tried && tried->pinRefused) facts.pinRefused = true;
}

}  // namespace halvern
