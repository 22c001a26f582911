// Bringing a socket's candidates up to date after its machine moved.
#include "direct/candidate_refresh.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

using Candidates = std::vector<DirectCandidate>;

DirectCandidate host(const char* ip, int port = 4000) { return {"host", "udp", ip, port}; }
DirectCandidate srflx(const char* ip, int port) { return {"srflx", "udp", ip, port}; }

TEST(CandidateRefreshTest, InterfacesAndTheSTUNAnswerReplaceWhatWasGathered) {
  const Candidates gathered{host("10.1.0.2"), srflx("198.18.1.2", 4000), host("127.0.0.1")};
  struct Case {
    const char* name;
    std::vector<std::string> hostIPs;
    std::optional<MappedAddress> mapped;
    Candidates want;
  };
  const Case cases[] = {
      {"nothing moved", {"10.1.0.2"}, MappedAddress{"198.18.1.2", 4000}, gathered},
      {"no answer keeps the public address", {"10.1.0.2"}, std::nullopt, gathered},
      {"the NAT's public address changed",
       {"10.1.0.2"},
       MappedAddress{"198.18.1.3", 4000},
       {host("10.1.0.2"), srflx("198.18.1.3", 4000), host("127.0.0.1")}},
      {"the NAT gave another port",
       {"10.1.0.2"},
       MappedAddress{"198.18.1.2", 61000},
       {host("10.1.0.2"), srflx("198.18.1.2", 61000), host("127.0.0.1")}},
      {"an interface address replaced, no answer",
       {"10.9.0.5"},
       std::nullopt,
       {host("10.9.0.5"), srflx("198.18.1.2", 4000), host("127.0.0.1")}},
      {"the NAT went away: the STUN server sees an interface address",
       {"198.18.1.7"},
       MappedAddress{"198.18.1.7", 4000},
       {host("198.18.1.7"), host("127.0.0.1")}},
      {"every interface down", {}, std::nullopt, {srflx("198.18.1.2", 4000), host("127.0.0.1")}},
      {"an unusable answer keeps nothing of the old one",
       {"10.1.0.2"},
       MappedAddress{"", 0},
       {host("10.1.0.2"), host("127.0.0.1")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refreshedCandidates(gathered, 4000, c.hostIPs, c.mapped), c.want) << c.name;
  }
}

TEST(CandidateRefreshTest, ANATAppearingAddsTheServerReflexiveAddressBeforeLoopback) {
  const Candidates gathered{host("198.18.1.7"), host("127.0.0.1")};
  EXPECT_EQ(refreshedCandidates(gathered, 4000, {"10.1.0.2"}, MappedAddress{"198.18.1.2", 4000}),
            (Candidates{host("10.1.0.2"), srflx("198.18.1.2", 4000), host("127.0.0.1")}));
}

// The NAT's class rides on the candidate at the reflexive address: a pass
// that changes nothing must not drop it (a re-registration would then tell
// the connecting side "unknown").
TEST(CandidateRefreshTest, ACandidateThatStaysKeepsItsMappingAndAMovedOneLosesIt) {
  auto classified = [](DirectCandidate c) {
    c.Mapping = "endpoint-dependent";
    return c;
  };
  const Candidates gathered{host("10.1.0.2"), classified(srflx("198.18.1.2", 4000)), host("127.0.0.1")};
  EXPECT_EQ(refreshedCandidates(gathered, 4000, {"10.1.0.2"}, MappedAddress{"198.18.1.2", 4000}), gathered);
  EXPECT_EQ(refreshedCandidates(gathered, 4000, {"10.1.0.2"}, MappedAddress{"198.18.1.3", 4000}),
            (Candidates{host("10.1.0.2"), srflx("198.18.1.3", 4000), host("127.0.0.1")}));
}

TEST(CandidateRefreshTest, CandidatesOfOtherTypesAreKept) {
  const Candidates gathered{host("10.1.0.2"), {"relay", "udp", "192.0.2.1", 9}, host("127.0.0.1")};
  EXPECT_EQ(refreshedCandidates(gathered, 4000, {"10.1.0.3"}, std::nullopt),
            (Candidates{host("10.1.0.3"), {"relay", "udp", "192.0.2.1", 9}, host("127.0.0.1")}));
}

TEST(CandidateRefreshTest, TextForTheLogLine) {
  EXPECT_EQ(candidatesText({host("10.1.0.2"), srflx("198.18.1.3", 4001)}), "host 10.1.0.2:4000, srflx 198.18.1.3:4001");
  EXPECT_EQ(candidatesText({}), "none");
}

}  // namespace
}  // namespace halvern
