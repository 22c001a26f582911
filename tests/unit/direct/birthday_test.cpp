// The birthday method's plan, its bounds and its two halves on loopback: the
// hard side's sockets and the easy side's random ports.
#include "direct/birthday.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <set>

#include "core/context.hpp"
#include "core/tasks.hpp"
#include "direct/nat_mapping.hpp"
#include "direct/punch_probe.hpp"
#include "loop_helpers.hpp"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using testing::loopback;
using testing::runAwait;

DirectCandidate reflexive(const char* host, int port, const char* mapping) {
  return {kCandidateSrflx, "udp", host, port, mapping};
}

TEST(BirthdayPunchPlanTest, OnlyOneHardSideAgainstOneEasySideGuesses) {
  const char* eim = "endpoint-independent";
  const char* edm = "endpoint-dependent";
  struct Case {
    const char* name;
    std::vector<DirectCandidate> local, remote;
    BirthdayRole role;
    const char* target;  // what the plan aims at
  };
  DirectCandidate host{kCandidateHost, "udp", "10.0.0.2", 4000};
  DirectCandidate mapped{kCandidatePortMapped, "udp", "198.51.100.9", 6000};
  const Case cases[] = {
      {"we map per destination, they per socket: we open sockets toward their address",
       {host, reflexive("203.0.113.1", 40000, edm)},
       {host, reflexive("198.51.100.2", 5000, eim)},
       BirthdayRole::hard,
       "198.51.100.2:5000"},
      {"we map per socket, they per destination: we probe ports of their address",
       {reflexive("203.0.113.1", 40000, eim)},
       {reflexive("198.51.100.2", 5000, edm)},
       BirthdayRole::easy,
       "198.51.100.2:0"},
      {"both per socket: plain punching suffices",
       {reflexive("203.0.113.1", 1, eim)},
       {reflexive("198.51.100.2", 2, eim)},
       BirthdayRole::none,
       ""},
      {"both per destination: nothing to aim at",
       {reflexive("203.0.113.1", 1, edm)},
       {reflexive("198.51.100.2", 2, edm)},
       BirthdayRole::none,
       ""},
      {"a peer that announces no mapping",
       {reflexive("203.0.113.1", 1, edm)},
       {reflexive("198.51.100.2", 2, "")},
       BirthdayRole::none,
       ""},
      {"a peer's mapping name we do not know",
       {reflexive("203.0.113.1", 1, eim)},
       {reflexive("198.51.100.2", 2, "endpoint-ish")},
       BirthdayRole::none,
       ""},
      {"no NAT on our side",
       {reflexive("203.0.113.1", 1, "none")},
       {reflexive("198.51.100.2", 2, edm)},
       BirthdayRole::none,
       ""},
      {"their router maps a port",
       {reflexive("203.0.113.1", 1, edm)},
       {reflexive("198.51.100.2", 2, eim), mapped},
       BirthdayRole::none,
       ""},
      {"our router maps a port",
       {reflexive("203.0.113.1", 1, eim), mapped},
       {reflexive("198.51.100.2", 2, edm)},
       BirthdayRole::none,
       ""},
      // Behind one router their own addresses meet; guessing its ports only
      // spends its mappings.
      {"both behind one public address",
       {host, reflexive("203.0.113.1", 40000, edm)},
       {{kCandidateHost, "udp", "10.0.0.3", 5000}, reflexive("203.0.113.1", 5000, eim)},
       BirthdayRole::none,
       ""},
  };
  for (const auto& c : cases) {
    auto plan = planBirthday(c.local, c.remote);
    EXPECT_EQ(plan.role, c.role) << c.name;
    if (c.role == BirthdayRole::none) continue;
    EXPECT_EQ(plan.target.address().to_string() + ":" + std::to_string(plan.target.port()), c.target) << c.name;
  }
}

TEST(BirthdayPunchBoundsTest, SocketsProbesAndWindowStayWithinTheirLimits) {
  struct Bound {
    const char* name;
    double value, limit;
  };
  const Bound bounds[] = {
      {"extra sockets per attempt", double(kBirthdayMaxSockets), 256},
      {"probes a second", double(kBirthdayProbesPerSecond), 300},
      {"probes per attempt", double(kBirthdayMaxProbes), 1500},
      {"window beyond the punching window (s)", std::chrono::duration<double>(kBirthdayWindow - kPunchDuration).count(),
       3},
  };
  for (const auto& b : bounds) EXPECT_LE(b.value, b.limit) << b.name;
  // The whole budget fits in the window at the allowed rate.
  EXPECT_LE(double(kBirthdayMaxProbes) / kBirthdayProbesPerSecond,
            std::chrono::duration<double>(kBirthdayWindow).count());
}

TEST(BirthdayPunchBoundsTest, TheBudgetPacesAndCapsTheProbes) {
  ProbeBudget budget;
  struct Case {
    std::chrono::nanoseconds elapsed;
    size_t allowed;
  };
  const Case cases[] = {
      {-5ms, 1}, {0ns, 1},   {3333333ns, 1},   {3333334ns, 2}, {1s - 1ns, 300},
      {1s, 301}, {4s, 1201}, {5s - 1ms, 1500}, {5s, 1500},     {1h, 1500},
  };
  for (const auto& c : cases) EXPECT_EQ(budget.allowedBy(c.elapsed), c.allowed) << c.elapsed.count() << " ns";
  // No second anywhere in the window holds more than the rate.
  for (auto t = 0ms; t < 8s; t += 7ms) {
    EXPECT_LE(budget.allowedBy(t + 1s - 1ns) - budget.allowedBy(t - 1ns), size_t(kBirthdayProbesPerSecond))
        << t.count() << " ms";
  }
  EXPECT_EQ(ProbeBudget(300, 0).allowedBy(1s), 0u);
}

TEST(BirthdayPunchBoundsTest, RandomPortsAreDistinctHighPorts) {
  RandomPorts ports;
  std::set<unsigned short> seen;
  for (size_t i = 0; i < kBirthdayMaxProbes; ++i) {
    auto port = ports.next();
    EXPECT_GE(port, kBirthdayLowestPort);
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
}

// Records what the easy side sends; nothing is delivered.
class RecordingConn : public PacketConn {
 public:
  explicit RecordingConn(asio::io_context& io) : io_(io) {}
  std::optional<udp::endpoint> localEndpoint() const override { return loopback(1); }
  boost::system::error_code sendTo(const udp::endpoint& to, std::span<const std::uint8_t> datagram) override {
    sent.push_back({std::chrono::steady_clock::now(), to, std::string(datagram.begin(), datagram.end())});
    return {};
  }
  asio::awaitable<Result<ReceivedDatagram>> receive() override { co_return makeError("nothing to receive"); }
  asio::any_io_executor executor() override { return io_.get_executor(); }

  struct Sent {
    std::chrono::steady_clock::time_point at;
    udp::endpoint to;
    std::string payload;
  };
  std::vector<Sent> sent;

 private:
  asio::io_context& io_;
};

TEST(BirthdayPunchEasySideTest, ProbesDistinctPortsOfThePeerWithinTheBudget) {
  asio::io_context io;
  auto conn = std::make_shared<RecordingConn>(io);
  auto ctx = Context::background(io.get_executor());
  std::string probe = authenticatedPunchProbe("att", "secret", PunchSender::Connecting);
  auto peer = asio::ip::make_address("198.51.100.2");
  auto start = std::chrono::steady_clock::now();
  runAwait(io, sendBirthdayProbes(ctx, conn, peer, probe, 600ms, {}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn->sent.empty());
  EXPECT_LE(conn->sent.size(), ProbeBudget().allowedBy(took));
  std::set<unsigned short> ports;
  for (const auto& s : conn->sent) {
    EXPECT_EQ(s.to.address(), peer);
    EXPECT_EQ(s.payload, probe);  // never the plain probe
    EXPECT_TRUE(ports.insert(s.to.port()).second);
    EXPECT_LE(s.at - start, took);
  }
}

TEST(BirthdayPunchEasySideTest, StopsOnceAProbeLanded) {
  asio::io_context io;
  auto conn = std::make_shared<RecordingConn>(io);
  auto ctx = Context::background(io.get_executor());
  runAwait(io, sendBirthdayProbes(ctx, conn, asio::ip::make_address("198.51.100.2"), "p", 60s,
                                  [conn] { return conn->sent.size() >= 40; }));
  EXPECT_GE(conn->sent.size(), 40u);
  EXPECT_LE(conn->sent.size(), 40u + 3);  // the rest of one tick at most
}

// The hard side against an easy side on loopback: a socket that records the
// probes, and answers from wherever the test says.
class BirthdayPunchHardSideTest : public ::testing::Test {
 protected:
  asio::io_context io;
  udp::socket easy{io, loopback()};
  ContextPtr ctx = Context::background(io.get_executor());
  std::string ours = authenticatedPunchProbe("att", "secret", PunchSender::Connecting);
  std::string theirs = authenticatedPunchProbe("att", "secret", PunchSender::Hosting);
  std::map<unsigned short, int> probesFrom;  // source port: probes

  std::optional<udp::endpoint> firstSender;

  // Reads the hard side's probes for `span`; once `answerAfter` sockets have
  // probed, answers the first of them with `answer` (nothing when empty).
  asio::awaitable<void> listen(std::chrono::steady_clock::duration span, size_t answerAfter, std::string answer) {
    auto until = std::chrono::steady_clock::now() + span;
    std::array<char, 256> buf;
    asio::steady_timer limit(io, until);
    limit.async_wait([this](boost::system::error_code) {
      boost::system::error_code ignored;
      easy.cancel(ignored);
    });
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await easy.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      EXPECT_EQ(std::string(buf.data(), n), ours);
      if (!firstSender) firstSender = from;
      if (++probesFrom[from.port()] == 1 && probesFrom.size() == answerAfter && !answer.empty()) {
        easy.send_to(asio::buffer(answer), *firstSender);
      }
    }
    limit.cancel();
  }
};

TEST_F(BirthdayPunchHardSideTest, TheSocketTheAnswerReachedIsHandedOverAndTheRestClosed) {
  BirthdaySocketsOptions options;
  options.sockets = 40;
  options.window = 5s;
  std::optional<BirthdayHit> hit;
  hit =
      runAwait(io, listen(600ms, 40, theirs) && openBirthdaySockets(ctx, easy.local_endpoint(), ours, theirs, options));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->from, easy.local_endpoint());
  ASSERT_TRUE(hit->socket.is_open());
  // Each socket probed once before any probed twice; the first one heard the answer.
  EXPECT_EQ(probesFrom.size(), 40u);
  ASSERT_TRUE(firstSender);
  EXPECT_EQ(hit->socket.local_endpoint().port(), firstSender->port());
  // The handed-over socket is back at its normal TTL.
  asio::ip::unicast::hops hops;
  hit->socket.get_option(hops);
  EXPECT_GT(hops.value(), kPunchOpeningHops);
  // Nothing is sent once it has returned: the others are closed.
  size_t before = 0;
  for (auto& [port, n] : probesFrom) before += n;
  probesFrom.clear();
  runAwait(io, listen(200ms, 0, ""));
  EXPECT_TRUE(probesFrom.empty()) << probesFrom.size() << " sockets still probing after " << before << " probes";
}

TEST_F(BirthdayPunchHardSideTest, OnlyTheAttemptsAuthenticatedProbeLands) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"the plain probe", std::string(kPunchProbe)},
      {"our own probe reflected", ours},
      {"another attempt's probe", authenticatedPunchProbe("other", "secret", PunchSender::Hosting)},
  };
  for (const auto& c : cases) {
    BirthdaySocketsOptions options;
    options.sockets = 8;
    options.window = 400ms;
    probesFrom.clear();
    firstSender.reset();
    auto hit = runAwait(
        io, listen(500ms, 3, c.answer) && openBirthdaySockets(ctx, easy.local_endpoint(), ours, theirs, options));
    EXPECT_FALSE(hit) << c.name;
    EXPECT_EQ(probesFrom.size(), 8u) << c.name;
  }
}

TEST_F(BirthdayPunchHardSideTest, KeepsToTheBudgetAndEndsWhenAskedTo) {
  BirthdaySocketsOptions options;
  options.sockets = 256;
  options.window = 5s;
  bool stop = false;
  size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  asio::steady_timer stopLater(io, 700ms);
  stopLater.async_wait([&](boost::system::error_code) { stop = true; });
  auto opening = [&]() -> asio::awaitable<std::optional<BirthdayHit>> {
    std::function<bool()> stopping = [&] { return stop; };
    auto hit = co_await openBirthdaySockets(ctx, easy.local_endpoint(), ours, theirs, options, std::move(stopping));
    took = std::chrono::steady_clock::now() - start;
    co_return hit;
  };
  // The listener goes on after the end: nothing more may come.
  auto hit = runAwait(io, listen(1500ms, 0, "") && opening());
  EXPECT_FALSE(hit);
  for (auto& [port, n] : probesFrom) total += n;
  EXPECT_LE(probesFrom.size(), kBirthdayMaxSockets);
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, ProbeBudget().allowedBy(took));
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace halvern
