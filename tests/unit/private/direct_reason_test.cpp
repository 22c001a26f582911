// The reasons a direct try is judged by: one table of codes and fixes, and
// the rules that pick the first reason that explains what happened.
#include "private/direct_reason.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "private/direct_client.hpp"

namespace halvern {
namespace {

// Checks how facts about a direct try become one reason with a code and a fix. Most cases take the
// facts from healthy(), change a few of them and hand them to judgeDirect, which always names a
// reason, or to directImpossible, which answers before a try and may return nothing. The later
// tests cover how the facts get filled: noteDirectFailure adds what an error tells, and
// directFactsOf combines the local gathering with the server's reply. Reasons are mostly compared
// through their code strings, so a failed check prints a readable word.
TEST(DirectReason, EveryReasonHasItsOwnCodeAndOneSentence) {
  std::set<std::string> codes;
  for (const auto& entry : directReasonTable()) {
    std::string code = entry.code;
    // insert().second is false for a code already in the set, so two table rows sharing a code
    // fail here.
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos) << code;
    std::string fix = entry.fix;
    EXPECT_FALSE(fix.empty()) << code;
    EXPECT_EQ(fix.find('\n'), std::string::npos) << code;
    // Looking the reason up again must lead back to the same row. Two rows for one reason with
    // different codes would fail, since the lookup can return only one of them.
    EXPECT_EQ(directReasonCode(entry.reason), code);
    EXPECT_EQ(directReasonFix(entry.reason), fix);
  }
  // The exact count also catches an empty table, over which the loop above would pass without
  // checking anything. A new reason in the table means raising this number.
  EXPECT_EQ(codes.size(), 10u);
  EXPECT_EQ(directReasonFix(DirectReason::bothEndpointDependent),
            "ask either router for UPnP or NAT-PMP, or accept the relay");
  EXPECT_EQ(directReasonFix(DirectReason::pinMismatch),
            "the hosting machine's key changed: restart `serve` there or check for interception");
  // The suffix brings its own leading space, so it can be appended straight to a message.
  EXPECT_EQ(directReasonSuffix(DirectReason::peerUnreachable), " [PEER_UNREACHABLE]");
}

// A try from behind an endpoint-independent NAT, with two STUN servers
// answering, to a peer that publishes its reflexive address: what each case
// changes of it.
DirectFacts healthy() {
  DirectFacts f;
  // Fields not set here keep the defaults of DirectFacts. The cases rely on that: one of them
  // turns directAllowed off to get its result, so it has to start out on.
  f.stunServers = 2;
  f.localReflexive = true;
  f.peerReflexive = true;
  f.localMapping = NatMapping::endpointIndependent;
  f.peerMapping = NatMapping::endpointIndependent;
  return f;
}

// One row: change edits a fresh healthy() in place, and want is the reason expected afterwards. It
// is a std::function because some of the lambdas capture bothDependent.
struct JudgeCase {
  const char* name;
  std::function<void(DirectFacts&)> change;
  DirectReason want;
};

TEST(DirectReason, JudgesTheFirstThingInTheWay) {
  auto bothDependent = [](DirectFacts& f) {
    f.localMapping = NatMapping::endpointDependent;
    f.peerMapping = NatMapping::endpointDependent;
  };
  // Several rows set two facts that would each give a different reason; the wanted value then
  // shows which one is judged first.
  const std::vector<JudgeCase> cases = {
      {"committed and accepted", [](DirectFacts& f) { f.committed = true; }, DirectReason::ok},
      {"committed and refused",
       [](DirectFacts& f) {
         f.committed = true;
         // A refused proof outweighs the commit, so committed alone does not settle the result as
         // ok.
         f.proofRefused = true;
       },
       DirectReason::proofRefused},
      {"no candidate answered", [](DirectFacts&) {}, DirectReason::peerUnreachable},
      {"the server refused the attempt",
       [](DirectFacts& f) {
         // With committed also set, this shows that the server's refusal is judged before success.
         f.attemptRefused = true;
         f.committed = true;
       },
       DirectReason::serverRefused},
      {"the reply allows no direct try",
       [](DirectFacts& f) {
         f.directAllowed = false;
         // On its own this gives localUdpBlocked, as a later row shows. Next to directAllowed =
         // false it must not, because the missing permission comes first.
         f.localReflexive = false;
       },
       DirectReason::noDirectAuth},
      {"a pin refusal outweighs the mappings",
       [&](DirectFacts& f) {
         bothDependent(f);
         f.pinRefused = true;
       },
       DirectReason::pinMismatch},
      {"no free slot", [](DirectFacts& f) { f.peerBusy = true; }, DirectReason::peerBusy},
      {"no STUN server answered", [](DirectFacts& f) { f.localReflexive = false; }, DirectReason::localUdpBlocked},
      {"no UDP socket", [](DirectFacts& f) { f.localSocketFailed = true; }, DirectReason::localUdpBlocked},
      {"local UDP blocked comes before the mappings",
       [&](DirectFacts& f) {
         bothDependent(f);
         f.localReflexive = false;
       },
       DirectReason::localUdpBlocked},
      {"both map per destination", bothDependent, DirectReason::bothEndpointDependent},
      {"a mapped port makes both-dependent no reason",
       [&](DirectFacts& f) {
         bothDependent(f);
         // The mapped port removes the mapping reason, and the judgement falls through to
         // peerUnreachable, the same answer the unchanged healthy facts give.
         f.portMapping = true;
       },
       DirectReason::peerUnreachable},
      {"only one side maps per destination", [](DirectFacts& f) { f.localMapping = NatMapping::endpointDependent; },
       DirectReason::peerUnreachable},
      {"the peer publishes no public address",
       [](DirectFacts& f) {
         f.peerReflexive = false;
         // The mapping goes with the address: directFactsOf reads the peer's mapping from its
         // reflexive candidate, so without one it is unknown.
         f.peerMapping = NatMapping::unknown;
       },
       DirectReason::peerUdpBlocked},
      {"without STUN nothing is known of UDP",
       [](DirectFacts& f) {
         // With no server asked, a missing reflexive address proves nothing. The same
         // localReflexive = false with two servers gives localUdpBlocked above.
         f.stunServers = 0;
         f.localReflexive = false;
         f.peerReflexive = false;
       },
       DirectReason::peerUnreachable},
  };
  for (const auto& c : cases) {
    DirectFacts f = healthy();
    c.change(f);
    EXPECT_EQ(directReasonCode(judgeDirect(f)), directReasonCode(c.want)) << c.name;
  }
}

// What is known before a try that rules a direct path out, and what does not.
TEST(DirectReason, RulesDirectOutOnlyWhereNothingCanOpen) {
  auto bothDependent = [](DirectFacts& f) {
    f.localMapping = NatMapping::endpointDependent;
    f.peerMapping = NatMapping::endpointDependent;
  };
  struct Case {
    const char* name;
    std::function<void(DirectFacts&)> change;
    // An empty value means that the facts do not rule direct out and a try is still worthwhile.
    std::optional<DirectReason> want;
  };
  const std::vector<Case> cases = {
      {"a healthy pair", [](DirectFacts&) {}, std::nullopt},
      {"both map per destination", bothDependent, DirectReason::bothEndpointDependent},
      {"both per destination but a mapped port",
       [&](DirectFacts& f) {
         bothDependent(f);
         f.portMapping = true;
       },
       std::nullopt},
      {"both per destination behind one public address",
       [&](DirectFacts& f) {
         bothDependent(f);
         // The mappings only matter across the public network; behind one public address the two
         // sides may reach each other locally, so nothing is ruled out.
         f.samePublicAddress = true;
       },
       std::nullopt},
      {"one side per destination", [](DirectFacts& f) { f.localMapping = NatMapping::endpointDependent; },
       std::nullopt},
      {"no STUN answer here while the peer is out there", [](DirectFacts& f) { f.localReflexive = false; },
       DirectReason::localUdpBlocked},
      // Neither side got out: they may still share a network.
      {"no STUN answer on either side",
       [](DirectFacts& f) {
         f.localReflexive = false;
         f.peerReflexive = false;
         f.peerMapping = NatMapping::unknown;
       },
       std::nullopt},
      {"no STUN server to ask",
       [](DirectFacts& f) {
         f.stunServers = 0;
         f.localReflexive = false;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    DirectFacts f = healthy();
    c.change(f);
    auto got = directImpossible(f);
    // Stops the test on a mismatch, because the checks below dereference both values. When both
    // are empty, the row is done.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(directReasonCode(got->reason), directReasonCode(*c.want)) << c.name;
    // The connection's line and judgeDirect tell the same story.
    EXPECT_EQ(directReasonCode(judgeDirect(f)), directReasonCode(*c.want)) << c.name;
  }
  DirectFacts f = healthy();
  bothDependent(f);
  EXPECT_EQ(directImpossible(f)->why, "both sides behind endpoint-dependent NATs and no port mapping");
}

TEST(DirectReason, ReadsWhatAFailedTryTellsOfItself) {
  struct FailureCase {
    const char* name;
    Error err;
    DirectReason want;
  };
  // The last two rows carry the same list of errors and differ only in the final flag, so the pin
  // reason must come from that flag and not from the messages.
  const std::vector<FailureCase> cases = {
      {"upgrade required", makeError(kUpgradeRequired), DirectReason::noDirectAuth},
      {"turned away for want of a slot", Error(std::make_shared<DirectCapacityError>("")), DirectReason::peerBusy},
      {"a candidate failed the pin",
       Error(
           std::make_shared<DirectAttemptError>(std::vector<Error>{makeError("timed out"), makeError("detail")}, true)),
       DirectReason::pinMismatch},
      {"every candidate timed out",
       Error(std::make_shared<DirectAttemptError>(std::vector<Error>{makeError("timed out"), makeError("detail")},
                                                  false)),
       DirectReason::peerUnreachable},
  };
  for (const auto& c : cases) {
    DirectFacts f = healthy();
    // The failure is written into the facts, and judgeDirect then reads it from there together
    // with everything else known.
    noteDirectFailure(c.err, f);
    EXPECT_EQ(directReasonCode(judgeDirect(f)), directReasonCode(c.want)) << c.name;
  }
}

TEST(DirectReason, FactsComeFromTheGatheringAndThePeersCandidates) {
  GatheredCandidates gathered;
  // Only a host candidate is listed, so localReflexive below can come only from the nat result.
  gathered.candidates = {{kCandidateHost, "udp", "10.0.0.2", 4000}};
  gathered.nat.mapping = NatMapping::endpointDependent;
  gathered.nat.reflexive = "203.0.113.9:4000";
  PrivateConnectResponse reply;
  DirectCandidate peerReflexive{kCandidateSrflx, "udp", "198.51.100.4", 5000};
  // The peer's mapping arrives as text and must come out as the enum value.
  peerReflexive.Mapping = "endpoint-dependent";
  reply.Service.DirectCandidates = {{kCandidateHost, "udp", "10.1.0.2", 5000}, peerReflexive};
  DirectFacts f = directFactsOf(gathered, 2, reply);
  EXPECT_EQ(f.stunServers, 2u);
  EXPECT_TRUE(f.localReflexive);
  EXPECT_TRUE(f.peerReflexive);
  EXPECT_EQ(f.localMapping, NatMapping::endpointDependent);
  EXPECT_EQ(f.peerMapping, NatMapping::endpointDependent);
  EXPECT_FALSE(f.portMapping);
  EXPECT_EQ(judgeDirect(f), DirectReason::bothEndpointDependent);

  EXPECT_FALSE(f.samePublicAddress);

  // A host address alone does not count as the peer being reachable from outside.
  reply.Service.DirectCandidates = {{kCandidateHost, "udp", "10.1.0.2", 5000}};
  f = directFactsOf(gathered, 2, reply);
  EXPECT_FALSE(f.peerReflexive);

  // Two machines behind one router: no reason to rule direct out.
  gathered.candidates.push_back({kCandidateSrflx, "udp", "198.51.100.4", 4000, "endpoint-dependent"});
  reply.Service.DirectCandidates = {{kCandidateHost, "udp", "10.1.0.2", 5000}, peerReflexive};
  f = directFactsOf(gathered, 2, reply);
  EXPECT_TRUE(f.samePublicAddress);
  EXPECT_FALSE(directImpossible(f));
}

}  // namespace
}  // namespace halvern
