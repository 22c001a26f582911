// Which side's punch probes keep the small TTL, and for how long.
#include "direct/punch_opening.hpp"

#include <gtest/gtest.h>

#include "direct/nat_mapping.hpp"
#include "direct/punch.hpp"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr const char* kEIM = "endpoint-independent";
constexpr const char* kEDM = "endpoint-dependent";

DirectCandidate reflexive(const char* mapping, std::vector<std::string> openedToward = {}) {
  DirectCandidate c{kCandidateSrflx, "udp", "203.0.113.7", 4000, mapping};
  c.OpenedToward = std::move(openedToward);
  return c;
}

const DirectCandidate kHost{kCandidateHost, "udp", "10.0.0.2", 4000};
const DirectCandidate kMapped{kCandidatePortMapped, "udp", "203.0.113.7", 5000};
// The hosting side as it publishes itself, and the address its probes leave from.
const std::vector<DirectCandidate> kHostingSide{{kCandidateHost, "udp", "10.1.0.2", 7000},
                                                {kCandidateSrflx, "udp", "198.51.100.9", 7000, kEIM}};
const std::string kHostingFace = "198.51.100.9:7000";

TEST(PunchOpeningTest, TheHostingSideSkipsThePhaseOnlyWhereNothingCanBeSpoiled) {
  struct Case {
    const char* name;
    PunchSender side;
    BirthdayRole role;
    std::vector<DirectCandidate> remote;
    Duration opening;
    std::vector<DirectCandidate> own = kHostingSide;
  };
  const Case cases[] = {
      {"opened toward our reflexive address",
       PunchSender::Hosting,
       BirthdayRole::none,
       {kHost, reflexive(kEIM, {"10.1.0.2:7000", kHostingFace})},
       0ms},
      // We moved since the peer read our candidates: its NAT is open toward
      // where we were.
      {"opened toward an address we left",
       PunchSender::Hosting,
       BirthdayRole::none,
       {kHost, reflexive(kEIM, {"10.1.0.2:7000", "198.51.100.9:6000"})},
       kPunchOpeningPhase},
      // Behind a NAT that maps per destination our probes leave from a port
      // nobody published.
      {"opened, but we map per destination",
       PunchSender::Hosting,
       BirthdayRole::none,
       {reflexive(kEIM, {kHostingFace})},
       kPunchOpeningPhase,
       {{kCandidateSrflx, "udp", "198.51.100.9", 7000, kEDM}}},
      {"opened toward us without a NAT",
       PunchSender::Hosting,
       BirthdayRole::none,
       {reflexive(kEIM, {"198.51.100.4:7000"})},
       0ms,
       {{kCandidateHost, "udp", "198.51.100.4", 7000, "none"}}},
      {"connecting side that says nothing",
       PunchSender::Hosting,
       BirthdayRole::none,
       {kHost, reflexive(kEIM)},
       kPunchOpeningPhase},
      {"unknown mapping, not opened", PunchSender::Hosting, BirthdayRole::none, {reflexive("")}, kPunchOpeningPhase},
      {"router-mapped port", PunchSender::Hosting, BirthdayRole::none, {reflexive(kEDM), kMapped}, 0ms},
      {"no NAT",
       PunchSender::Hosting,
       BirthdayRole::none,
       {{kCandidateHost, "udp", "198.51.100.4", 4000, "none"}},
       0ms},
      {"easy side against a hard one", PunchSender::Hosting, BirthdayRole::easy, {reflexive(kEDM)}, kPunchOpeningPhase},
      // The hard side's probes must never reach the easy side's NAT.
      {"hard side, even toward an opened NAT",
       PunchSender::Hosting,
       BirthdayRole::hard,
       {reflexive(kEIM, {kHostingFace})},
       kPunchDuration},
      // The hosting side's NAT has not heard of the attempt when the
      // connecting side starts.
      {"connecting side toward a mapped port",
       PunchSender::Connecting,
       BirthdayRole::none,
       {reflexive(kEIM), kMapped},
       kPunchOpeningPhase},
      {"connecting side toward no NAT",
       PunchSender::Connecting,
       BirthdayRole::none,
       {{kCandidateHost, "udp", "198.51.100.4", 4000, "none"}},
       kPunchOpeningPhase},
      {"connecting hard side", PunchSender::Connecting, BirthdayRole::hard, {reflexive(kEIM)}, kPunchDuration},
  };
  for (const auto& c : cases) EXPECT_EQ(punchOpeningFor(c.side, c.role, c.remote, c.own), c.opening) << c.name;
}

// What the connecting side marks reaches the hosting side through JSON:
// only a NAT that keeps one mapping per socket is open at the published
// reflexive address.
TEST(PunchOpeningTest, OpenedTravelsOnReflexiveCandidatesThatKeepOneMapping) {
  struct Case {
    const char* mapping;
    Duration opening;  // the hosting side's, after the trip
  };
  for (const Case& c : {Case{kEIM, 0ms}, Case{"", 0ms}, Case{kEDM, kPunchOpeningPhase}}) {
    std::vector<DirectCandidate> sources{kHost, reflexive(c.mapping)};
    markOpenedTowardPeer(sources, kHostingSide);
    EXPECT_TRUE(sources[0].OpenedToward.empty()) << c.mapping;
    auto wire = candidatesToJSON(sources);
    auto arrived = directCandidatesFromAny(&wire);
    EXPECT_EQ(punchOpeningFor(PunchSender::Hosting, BirthdayRole::none, arrived, kHostingSide), c.opening) << c.mapping;
  }
}

// Records what each send would have crossed.
class RecordingConn : public PacketConn {
 public:
  std::optional<asio::ip::udp::endpoint> localEndpoint() const override { return std::nullopt; }
  boost::system::error_code sendTo(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t>) override {
    sent.emplace_back(to, 0);
    return {};
  }
  boost::system::error_code sendToWithin(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t>,
                                         int hops) override {
    sent.emplace_back(to, hops);
    return {};
  }
  asio::awaitable<Result<ReceivedDatagram>> receive() override { co_return makeError("nothing to read"); }
  asio::any_io_executor executor() override { return {}; }
  std::vector<std::pair<asio::ip::udp::endpoint, int>> sent;  // hops 0: the full TTL
};

TEST(PunchOpeningTest, AnOpeningPassGoesToEveryUDPCandidateWithTheSmallTTL) {
  RecordingConn conn;
  std::vector<DirectCandidate> candidates{
      kHost, reflexive(kEIM), {kCandidateHost, "tcp", "10.0.0.3", 80}, {kCandidateHost, "udp", "not-an-ip", 4000}};
  EXPECT_TRUE(sendOpeningPass(conn, candidates));
  ASSERT_EQ(conn.sent.size(), 2u);
  EXPECT_EQ(conn.sent[0].first, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 4000));
  EXPECT_EQ(conn.sent[1].first, asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), 4000));
  for (const auto& [to, hops] : conn.sent) EXPECT_EQ(hops, kPunchOpeningHops);
  EXPECT_FALSE(sendOpeningPass(conn, {}));
}

}  // namespace
}  // namespace halvern
