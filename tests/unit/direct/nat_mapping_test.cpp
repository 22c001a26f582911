// Classifying a socket's NAT mapping from STUN answers, and what a side
// concludes from both sides' mappings.
#include "direct/nat_mapping.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

STUNObservation seen(const char* server, const char* host, int port) { return {server, MappedAddress{host, port}}; }

TEST(NatMappingTest, ClassifiesFromTheFirstTwoAnswers) {
  const std::vector<std::string> own = {"192.168.1.5", "10.0.0.2"};
  constexpr int kPort = 5000;
  struct Case {
    const char* name;
    std::vector<STUNObservation> answers;
    size_t asked;
    NatMapping want;
    const char* line;
  };
  const Case cases[] = {
      {"no servers", {}, 0, NatMapping::unknown, "NAT mapping: unknown (no STUN server configured)"},
      {"no answer", {}, 2, NatMapping::unknown, "NAT mapping: unknown (no STUN server answered)"},
      {"one server only",
       {seen("s1:3478", "203.0.113.7", 4000)},
       1,
       NatMapping::unknown,
       "NAT mapping: unknown (only one STUN server configured)"},
      {"one of two answered",
       {seen("s1:3478", "203.0.113.7", 4000)},
       2,
       NatMapping::unknown,
       "NAT mapping: unknown (only one of 2 STUN servers answered)"},
      {"own address, one server",
       {seen("s1:3478", "10.0.0.2", kPort)},
       1,
       NatMapping::none,
       "NAT mapping: none (s1:3478 sees this machine's own address 10.0.0.2:5000)"},
      {"own address, another port",
       {seen("s1:3478", "10.0.0.2", 6000), seen("s2:3478", "10.0.0.2", 6000)},
       2,
       NatMapping::endpointIndependent,
       "NAT mapping: endpoint-independent (10.0.0.2:6000 seen by s1:3478 and s2:3478)"},
      {"same address twice",
       {seen("s1:3478", "203.0.113.7", 4000), seen("s2:3478", "203.0.113.7", 4000)},
       2,
       NatMapping::endpointIndependent,
       "NAT mapping: endpoint-independent (203.0.113.7:4000 seen by s1:3478 and s2:3478)"},
      {"another port",
       {seen("s1:3478", "203.0.113.7", 4000), seen("s2:3478", "203.0.113.7", 4001)},
       3,
       NatMapping::endpointDependent,
       "NAT mapping: endpoint-dependent (203.0.113.7:4000 seen by s1:3478, 203.0.113.7:4001 by s2:3478)"},
      {"another address",
       {seen("s1:3478", "203.0.113.7", 4000), seen("s2:3478", "203.0.113.8", 4000)},
       2,
       NatMapping::endpointDependent,
       "NAT mapping: endpoint-dependent (203.0.113.7:4000 seen by s1:3478, 203.0.113.8:4000 by s2:3478)"},
  };
  for (const auto& c : cases) {
    auto r = classifyNatMapping(c.answers, c.asked, own, kPort);
    EXPECT_EQ(r.mapping, c.want) << c.name;
    EXPECT_EQ(natMappingLine(r), c.line) << c.name;
  }
}

TEST(NatMappingTest, TheMarkGoesOnTheReflexiveCandidateAndIsReadBack) {
  std::vector<DirectCandidate> candidates = {
      {"host", "udp", "10.0.0.2", 5000}, {"srflx", "udp", "203.0.113.7", 4000}, {"host", "udp", "127.0.0.1", 5000}};
  auto unknown = classifyNatMapping({seen("s1", "203.0.113.7", 4000)}, 1, {"10.0.0.2"}, 5000);
  markNatMapping(candidates, unknown);
  EXPECT_EQ(natMappingOf(candidates), NatMapping::unknown);
  for (const auto& c : candidates) EXPECT_EQ(c.Mapping, "");

  auto dependent =
      classifyNatMapping({seen("s1", "203.0.113.7", 4000), seen("s2", "203.0.113.7", 4100)}, 2, {"10.0.0.2"}, 5000);
  markNatMapping(candidates, dependent);
  EXPECT_EQ(candidates[1].Mapping, "endpoint-dependent");
  EXPECT_EQ(natMappingOf(candidates), NatMapping::endpointDependent);

  // Without NAT the host candidate is the reflexive address.
  std::vector<DirectCandidate> open = {{"host", "udp", "10.0.0.2", 5000}, {"host", "udp", "127.0.0.1", 5000}};
  markNatMapping(open, classifyNatMapping({seen("s1", "10.0.0.2", 5000)}, 1, {"10.0.0.2"}, 5000));
  EXPECT_EQ(open[0].Mapping, "none");
  EXPECT_EQ(natMappingOf(open), NatMapping::none);
}

}  // namespace
}  // namespace halvern
