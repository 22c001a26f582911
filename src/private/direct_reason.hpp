#pragma once
// Why a connection took the path it took: one closed list of reasons, each
// with its code (what `doctor <service>` ends with and what `connect`'s
// fallback warnings end with) and the one sentence that says what to do.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "direct/candidate_gather.hpp"
#include "direct/nat_mapping.hpp"
#include "private/direct_path.hpp"

namespace halvern {

enum class DirectReason {
  ok,
  localUdpBlocked,
  peerUdpBlocked,
  bothEndpointDependent,
  peerUnreachable,
  pinMismatch,
  proofRefused,
  serverRefused,
  noDirectAuth,
  peerBusy,
};

struct DirectReasonEntry {
  DirectReason reason;
  const char* code;
  const char* fix;
};

// Every reason, in the order above: the one table of codes and fixes.
std::span<const DirectReasonEntry> directReasonTable();
std::string_view directReasonCode(DirectReason reason);
std::string_view directReasonFix(DirectReason reason);
// " [PEER_UNREACHABLE]": what a warning line about the path ends with.
std::string directReasonSuffix(DirectReason reason);

// What is known about one direct try when it is judged.
struct DirectFacts {
  bool attemptRefused = false;  // the API server turned the connect attempt down
  bool directAllowed = true;    // its reply allows a direct connection to a peer that speaks our protocol
  bool localSocketFailed = false;
  std::size_t stunServers = 0;  // servers this side asked
  bool localReflexive = false;  // one of them answered
  bool peerReflexive = false;   // the hosting side publishes a reflexive or mapped address
  NatMapping localMapping = NatMapping::unknown;
  NatMapping peerMapping = NatMapping::unknown;
  bool portMapping = false;        // either side offers a mapped port
  bool samePublicAddress = false;  // both sides' reflexive addresses share an IP: one NAT, one network
  bool pinRefused = false;         // a candidate's certificate did not match the pin
  bool peerBusy = false;           // no free direct slot on the hosting side
  bool committed = false;          // the handshake line went out
  bool proofRefused = false;       // and the hosting side closed without accepting it
};

// Why no direct path can open, known before a try, or nothing where one may:
// this side's UDP does not get out while the hosting side is out there, or
// both NATs map per destination and no router maps a port (two machines
// behind one public address may still meet on their own network).
struct DirectImpossible {
  DirectReason reason;
  std::string why;  // what follows "direct not possible: "
};
std::optional<DirectImpossible> directImpossible(const DirectFacts& facts);
// Whether the hosting side's candidates publish an address out on the
// network (reflexive, router-mapped, or one without NAT).
bool peerPublishesAddress(const std::vector<DirectCandidate>& peer);

// The first reason that explains the facts, in the order a user would mend them.
DirectReason judgeDirect(const DirectFacts& facts);

// The facts of a try before it runs: what this side's gathering (from
// `stunServers` servers) and the attempt's reply tell.
DirectFacts directFactsOf(const GatheredCandidates& gathered, std::size_t stunServers,
                          const PrivateConnectResponse& reply);

// Reads what a failed direct try tells about itself (a pin refusal, a
// hosting side without a free slot, a reply that allows no direct try) into facts.
void noteDirectFailure(const Error& err, DirectFacts& facts);

}  // namespace halvern
