// Which probes teach the connecting side an address: only the hosting side's
// authenticated probe of this very attempt, from a few addresses at most.
#include "direct/punch_probe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvern {
namespace {

using udp = boost::asio::ip::udp;

// The span borrows the string's memory without copying it, so the string has to outlive the use of
// the result.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The address is fixed, so two endpoints made here are equal exactly when their ports are.
udp::endpoint at(unsigned short port) { return {boost::asio::ip::make_address("192.0.2.9"), port}; }

TEST(PunchProbeTest, OnlyTheAttemptsOwnProbeFromTheHostingSideTeaches) {
  const std::string good = authenticatedPunchProbe("att-1", "s3cret", PunchSender::Hosting);
  // Changing one bit of the last byte keeps the tag and the length intact, which leaves the MAC
  // comparison as the check that has to refuse it.
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  struct Case {
    const char* name;
    std::string datagram;
    bool learned;
  } cases[] = {
      {"plain probe", std::string(kPunchProbe), false},
      {"wrong MAC", flipped, false},
      {"MAC cut short", good.substr(0, good.size() - 1), false},
      {"tag alone", std::string(kAuthenticatedPunchTag), false},
      {"other secret", authenticatedPunchProbe("att-1", "guess", PunchSender::Hosting), false},
      {"other attempt", authenticatedPunchProbe("att-2", "s3cret", PunchSender::Hosting), false},
      {"our own probe reflected", authenticatedPunchProbe("att-1", "s3cret", PunchSender::Connecting), false},
      {"the hosting side's probe", good, true},
  };
  for (const auto& c : cases) {
    // A fresh learner for each case keeps an address learned earlier from hiding a wrong answer.
    PeerReflexiveLearner learner(good);
    EXPECT_EQ(learner.offer(at(4000), bytes(c.datagram)), c.learned) << c.name;
    EXPECT_EQ(learner.learned().size(), c.learned ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(good.size(), kAuthenticatedPunchProbeSize);
}

TEST(PunchProbeTest, LearnedAddressesAreDistinctAndCapped) {
  const std::string good = authenticatedPunchProbe("att-1", "s3cret", PunchSender::Hosting);
  PeerReflexiveLearner learner(good);
  EXPECT_TRUE(learner.offer(at(4000), bytes(good)));
  EXPECT_FALSE(learner.offer(at(4000), bytes(good)));  // every pass repeats it
  // This offers twice as many new ports as the cap. With a cap of 8 it would be 4001 to 4016, of
  // which 4001 to 4007 still fit beside 4000.
  for (unsigned short port = 4001; port < 4001 + 2 * kMaxLearnedCandidates; ++port) {
    learner.offer(at(port), bytes(good));
  }
  ASSERT_EQ(learner.learned().size(), kMaxLearnedCandidates);
  EXPECT_EQ(learner.learned().front(), at(4000));
  // The list keeps the order of arrival and turns newcomers away once full, instead of pushing out
  // older entries.
  EXPECT_EQ(learner.learned().back(), at(static_cast<unsigned short>(4000 + kMaxLearnedCandidates - 1)));
}

}  // namespace
}  // namespace halvern
