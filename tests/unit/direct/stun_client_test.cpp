// The STUN client against a responder on loopback: resolution, one query,
// candidate gathering, keepalives and punch probes.
#include "direct/stun_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "direct/candidate_gather.hpp"
#include "direct/datagram_socket_conn.hpp"
#include "direct/punch.hpp"
#include "direct/punch_probe.hpp"
#include "loop_helpers.hpp"

namespace halvern {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using testing::FakeSTUNServer;
using testing::loopback;
using testing::runAwait;

// Tests share one io_context and one loopback socket. Nothing runs by itself: the fake server and
// the code under test advance only while runAwait or a run call drives the loop. The member order
// matters, since the socket needs the io_context and conn refers to the socket.
class STUNClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  udp::socket socket{io, loopback()};
  SocketPacketConn conn{socket};
  int localPort() const { return socket.local_endpoint().port(); }
};

TEST_F(STUNClientTest, ResolveServerTexts) {
  struct Case {
    const char* text;
    const char* want;  // endpoint text or error text
    bool ok;
  };
  // Blanks are trimmed, a missing port becomes 3478 and an IPv4-mapped IPv6 address is reduced to
  // IPv4. A bracketed IPv6 address parses but has no IPv4 form, while a bare one already fails as
  // host and port because of its colons. 99999 lies above the highest port, 65535.
  const Case cases[] = {
      {"192.0.2.10", "192.0.2.10:3478", true},
      {" 192.0.2.10:19302 ", "192.0.2.10:19302", true},
      {"[::ffff:192.0.2.1]:5", "192.0.2.1:5", true},
      {"localhost:3478", "127.0.0.1:3478", true},
      {"", "STUN server is empty", false},
      {"   ", "STUN server is empty", false},
      {"[2001:db8::1]:3478", "address 2001:db8::1: no suitable address found", false},
      {"2001:db8::1", "address 2001:db8::1: too many colons in address", false},
      {"1.2.3.4:99999", "address 1.2.3.4:99999: invalid port", false},
  };
  for (const auto& c : cases) {
    auto got = runAwait(io, resolveSTUNServer(c.text));
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      // Address and port are joined into one text, so a wrong default port fails as clearly as a
      // wrong address.
      EXPECT_EQ(got->address().to_string() + ":" + std::to_string(got->port()), c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
}

TEST_F(STUNClientTest, QueryLearnsTheMappedAddress) {
  FakeSTUNServer server(io);
  auto mapped = runAwait(io, querySTUNWithPacketConn(conn, server.address()));
  ASSERT_TRUE(mapped) << mapped.error().message();
  // The fake server reports the sender's address as it sees it, and without NAT on loopback that
  // is the socket's own.
  EXPECT_EQ(mapped->host, "127.0.0.1");
  EXPECT_EQ(mapped->port, localPort());
  // One query sends one request when the answer comes in time, and the request is a bare 20-byte
  // header without attributes.
  ASSERT_EQ(server.received.size(), 1u);
  EXPECT_EQ(server.received[0].size(), 20u);
}

// Stray datagrams (another sender, another transaction) are passed over: the
// server's answer still counts, and without one the stray is the reason.
TEST_F(STUNClientTest, StrayDatagramsDoNotEndTheQuery) {
  struct Case {
    const char* name;
    bool fromStranger;  // else from the server's own address, another transaction
    bool serverAnswers;
    const char* failure;  // empty: the mapped address is learned
  };
  // The two kinds of stray are each tried with and without a real answer after them.
  const Case cases[] = {
      {"stranger, then the answer", true, true, ""},
      {"foreign transaction, then the answer", false, true, ""},
      {"only a stranger", true, false, "STUN response came from an unexpected sender"},
      {"only a foreign transaction", false, false, "invalid STUN response correlation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSTUNServer server(io);
    // A silent server still receives the request but sends no answer of its own.
    server.silent = !c.serverAnswers;
    udp::socket stranger(io, loopback());
    // A well-formed success for another transaction, sent before the query.
    STUNTransactionID other{};
    other.fill(7);
    // Port 9 in the stray makes a mix-up visible: a query that believed it would not report the
    // local port.
    auto stray = makeSTUNBindingSuccess(other, "192.0.2.1", 9);
    udp::endpoint sink = socket.local_endpoint();
    if (c.fromStranger) {
      // The stray is sent before the query starts, so it is waiting in the socket and gets read
      // ahead of the answer.
      stranger.send_to(asio::buffer(stray), sink);
    } else {
      server.sendRaw(stray, sink);
    }
    auto mapped = runAwait(io, querySTUNWithPacketConn(conn, server.address()));
    if (c.failure[0] == 0) {
      ASSERT_TRUE(mapped) << mapped.error().message();
      EXPECT_EQ(mapped->port, localPort());
    } else {
      ASSERT_FALSE(mapped);
      // The reason for passing over the stray is kept and reported in place of the plain timeout.
      EXPECT_EQ(mapped.error().message(), c.failure);
    }
  }
}

TEST_F(STUNClientTest, SilentServerTimesOut) {
  FakeSTUNServer server(io);
  server.silent = true;
  auto started = std::chrono::steady_clock::now();
  auto mapped = runAwait(io, querySTUNWithPacketConn(conn, server.address()));
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message(), "read udp: i/o timeout");
  // Only the lower bound is checked: the query must not give up early, while a slow machine may
  // take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kSTUNAnswerTimeout);
}

TEST_F(STUNClientTest, HandedConnReadsWhatItsOwnerDelivers) {
  // The socket's owner reads and hands STUN datagrams over; the client only sends.
  FakeSTUNServer server(io);
  // The callback is the sending half and reports its error to the caller. The receiving half is
  // deliver(), which the owner of the socket calls.
  auto handed = std::make_shared<HandedPacketConn>(io.get_executor(), socket.local_endpoint(),
                                                   [this](const udp::endpoint& to, std::span<const std::uint8_t> d) {
                                                     boost::system::error_code ec;
                                                     socket.send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
                                                     return ec;
                                                   });
  // Socket and conn are passed as parameters because a coroutine keeps its parameters in its own
  // frame; the shared pointer keeps the conn alive until the datagram is handed over. It reads a
  // single datagram, which is enough for one answer.
  auto owner = [](udp::socket& s, std::shared_ptr<HandedPacketConn> h) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1500);
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (!ec) h->deliver(from, std::span(buf.data(), n));
  };
  // Spawned before the query, but it first runs when runAwait drives the loop, so the reader and
  // the query proceed together.
  asio::co_spawn(io, owner(socket, handed), asio::detached);
  auto mapped = runAwait(io, querySTUNWithPacketConn(*handed, server.address()));
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_EQ(mapped->port, localPort());
}

TEST_F(STUNClientTest, SharedDatagramSocketHandsOverOnlySTUN) {
  FakeSTUNServer server(io);
  auto shared = DatagramSocket::open(io.get_executor(), loopback());
  ASSERT_TRUE(shared);
  auto stun = stunConnForDatagramSocket(*shared);
  (*shared)->start();
  // A punch probe that arrives first is not mistaken for the answer.
  udp::socket peer(io, loopback());
  peer.send_to(asio::buffer(kPunchProbe.data(), kPunchProbe.size()), (*shared)->localEndpoint());
  auto candidates = runAwait(io, directCandidatesForPacketConn(*stun, {server.address()}));
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.back(),
            (DirectCandidate{"srflx", "udp", "127.0.0.1", (*shared)->localEndpoint().port(), "none"}));
  (*shared)->close();
}

TEST_F(STUNClientTest, CandidatesOfABoundSocket) {
  FakeSTUNServer server(io);
  server.mapped = udp::endpoint(asio::ip::make_address("203.0.113.7"), 4000);
  // The empty server fails at once and is skipped.
  auto got = runAwait(io, directCandidatesForPacketConn(conn, {"", server.address()}));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], (DirectCandidate{"srflx", "udp", "203.0.113.7", 4000}));
  EXPECT_EQ(got.back(), (DirectCandidate{"host", "udp", "127.0.0.1", localPort()}));
  auto hosts = hostInterfaceIPv4Addresses();
  ASSERT_EQ(got.size(), hosts.size() + 2);
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(got[i], (DirectCandidate{"host", "udp", hosts[i], localPort()}));
  }
}

// Every server is asked at once; the first good answer in list order is the
// reflexive candidate and the next one tells the mapping, marked on it.
TEST_F(STUNClientTest, GatheringClassifiesTheMappingFromTwoServers) {
  const udp::endpoint x(asio::ip::make_address("203.0.113.7"), 4000);
  const udp::endpoint y(asio::ip::make_address("203.0.113.7"), 4001);
  struct Server {
    std::optional<udp::endpoint> mapped;
    bool silent = false;
  };
  struct Case {
    const char* name;
    std::vector<Server> servers;
    bool twiceTheFirst;  // the first server listed once more
    NatMapping want;
    const char* srflx;  // its address, empty for none
  };
  const Case cases[] = {
      {"one server", {{x}}, false, NatMapping::unknown, "203.0.113.7:4000"},
      {"one server listed twice", {{x}}, true, NatMapping::unknown, "203.0.113.7:4000"},
      {"same mapping", {{x}, {x}}, false, NatMapping::endpointIndependent, "203.0.113.7:4000"},
      {"a mapping per server", {{y}, {x}, {x}}, false, NatMapping::endpointDependent, "203.0.113.7:4001"},
      {"the first is silent", {{x, true}, {x}, {y}}, false, NatMapping::endpointDependent, "203.0.113.7:4000"},
      {"only the first answers", {{x}, {x, true}}, false, NatMapping::unknown, "203.0.113.7:4000"},
      {"none answers", {{x, true}, {x, true}}, false, NatMapping::unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeSTUNServer>> servers;
    std::vector<std::string> list;
    for (const auto& s : c.servers) {
      servers.push_back(std::make_unique<FakeSTUNServer>(io));
      servers.back()->mapped = s.mapped;
      servers.back()->silent = s.silent;
      list.push_back(servers.back()->address());
    }
    if (c.twiceTheFirst) list.push_back(list.front());
    auto got = runAwait(io, gatherDirectCandidates(conn, list));
    io.restart();
    io.run_for(std::chrono::milliseconds(20));  // late requests reach their server
    for (const auto& s : servers) EXPECT_EQ(s->received.size(), 1u);
    EXPECT_EQ(got.nat.mapping, c.want) << natMappingLine(got.nat);
    EXPECT_EQ(natMappingOf(got.candidates), c.want);
    std::string srflx;
    for (const auto& candidate : got.candidates) {
      if (candidate.Type != "srflx") continue;
      srflx = candidate.address();
      EXPECT_EQ(candidate.Mapping, c.want == NatMapping::unknown ? "" : natMappingName(c.want));
    }
    EXPECT_EQ(srflx, c.srflx);
  }
}

TEST_F(STUNClientTest, MappedAddressAlreadyListedAddsNoSrflx) {
  auto none = runAwait(io, directCandidatesForPacketConn(conn, {}));
  for (const auto& c : none) EXPECT_EQ(c.Type, "host");
  EXPECT_EQ(none.back().Host, "127.0.0.1");

  auto hosts = hostInterfaceIPv4Addresses();
  if (!hosts.empty()) {
    // No NAT: the server sees an interface address.
    FakeSTUNServer server(io);
    server.mapped = udp::endpoint(asio::ip::make_address(hosts[0]), localPort());
    auto open = runAwait(io, gatherDirectCandidates(conn, {server.address()}));
    EXPECT_EQ(open.nat.mapping, NatMapping::none);
    ASSERT_EQ(open.candidates.size(), none.size());
    EXPECT_EQ(open.candidates[0].Mapping, "none");
    open.candidates[0].Mapping.clear();
    EXPECT_EQ(open.candidates, none);
  }

  // Through loopback the server sees 127.0.0.1: it comes as srflx, and the
  // loopback host candidate is then a duplicate.
  FakeSTUNServer local(io);
  auto viaLoopback = runAwait(io, directCandidatesForPacketConn(conn, {local.address()}));
  ASSERT_EQ(viaLoopback.size(), none.size());
  EXPECT_EQ(viaLoopback.back(), (DirectCandidate{"srflx", "udp", "127.0.0.1", localPort(), "none"}));
}

TEST_F(STUNClientTest, UnboundSocketHasNoCandidates) {
  udp::socket unbound(io);
  // Open but not bound, so there is no local port to offer.
  unbound.open(udp::v4());
  SocketPacketConn unboundConn(unbound);
  EXPECT_TRUE(runAwait(io, directCandidatesForPacketConn(unboundConn, {})).empty());
  // Not even open, so asking for its local endpoint fails. That too gives an empty list and not an
  // error.
  udp::socket closed(io);
  SocketPacketConn closedConn(closed);
  EXPECT_TRUE(runAwait(io, directCandidatesForPacketConn(closedConn, {})).empty());
}

TEST_F(STUNClientTest, KeepaliveSendsFreshRequestsUntilCancelled) {
  FakeSTUNServer server(io);
  auto ctx = Context::background(io.get_executor());
  auto shared = std::make_shared<SocketPacketConn>(socket);
  // The same server twice and one that does not resolve: one target.
  auto task = keepNATMappingAlive(ctx, shared, {server.address(), server.address(), ""}, 20ms);
  bool finished = false;
  // The coroutine is lazy and move-only: it starts when spawned and the loop runs. The completion
  // handler is how the test learns that it has returned.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { finished = true; });
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (server.received.size() < 3 && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  // Three requests show that the sending repeats, and they make the comparison of the first two
  // below possible.
  ASSERT_GE(server.received.size(), 3u);
  ctx->cancel();
  while (!finished && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  EXPECT_TRUE(finished);
  for (const auto& r : server.received) EXPECT_TRUE(isSTUNBindingRequest(r));
  EXPECT_NE(server.received[0], server.received[1]);  // a new transaction each time
}

// The answers tell the keep-alive's observer where the NAT maps the socket
// now: the first listed server that answered wins, a pass without answers
// says so.
TEST_F(STUNClientTest, KeepaliveReportsEachPassesMappedAddress) {
  FakeSTUNServer silent(io);
  silent.silent = true;
  FakeSTUNServer server(io);
  server.mapped = udp::endpoint(asio::ip::make_address("198.18.1.2"), 4000);
  FakeSTUNServer later(io);
  later.mapped = udp::endpoint(asio::ip::make_address("192.0.2.99"), 9);
  auto ctx = Context::background(io.get_executor());
  auto shared = std::make_shared<SocketPacketConn>(socket);
  std::vector<std::optional<MappedAddress>> passes;
  auto task = keepNATMappingAlive(ctx, shared, {silent.address(), server.address(), later.address()}, 1500ms,
                                  [&](std::optional<MappedAddress> mapped) {
                                    passes.push_back(mapped);
                                    // The NAT moves between passes, then the servers go quiet.
                                    server.mapped = udp::endpoint(asio::ip::make_address("198.18.1.3"), 4000);
                                    if (passes.size() == 2) server.silent = later.silent = true;
                                  });
  bool finished = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { finished = true; });
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (passes.size() < 3 && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  ctx->cancel();
  while (!finished && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  EXPECT_TRUE(finished);
  ASSERT_EQ(passes.size(), 3u);
  ASSERT_TRUE(passes[0]);
  EXPECT_EQ(passes[0]->host + ":" + std::to_string(passes[0]->port), "198.18.1.2:4000");
  ASSERT_TRUE(passes[1]);
  EXPECT_EQ(passes[1]->host + ":" + std::to_string(passes[1]->port), "198.18.1.3:4000");
  EXPECT_FALSE(passes[2]);
}

// The context is not cancelled and nothing else would end the loop, so returning at all is the
// check. The four calls have no servers, a zero interval, no conn, and only servers that do not
// resolve.
TEST_F(STUNClientTest, KeepaliveWithNothingToDoReturns) {
  auto ctx = Context::background(io.get_executor());
  auto shared = std::make_shared<SocketPacketConn>(socket);
  runAwait(io, keepNATMappingAlive(ctx, shared, {}, 20ms));
  runAwait(io, keepNATMappingAlive(ctx, shared, {"127.0.0.1:9"}, 0ms));
  runAwait(io, keepNATMappingAlive(ctx, nullptr, {"127.0.0.1:9"}, 20ms));
  runAwait(io, keepNATMappingAlive(ctx, shared, {" ", "[::1]:9"}, 20ms));
}

TEST_F(STUNClientTest, PunchProbesGoToUDPCandidatesUntilTheDurationEnds) {
  FakeSTUNServer target(io);
  // The target only records what arrives; probes need no answer.
  target.silent = true;
  auto ctx = Context::background(io.get_executor());
  auto shared = std::make_shared<SocketPacketConn>(socket);
  std::vector<DirectCandidate> candidates = {
      {"host", "udp", "127.0.0.1", target.port()},
      {"host", "tcp", "127.0.0.1", target.port()},  // not UDP: left out
      {"host", "", "not-an-ip", 5},                 // cannot be reached
      {"host", "", "127.0.0.1", target.port()},     // empty network counts as UDP
  };
  runAwait(io, sendPunchProbes(ctx, shared, candidates, 250ms));
  // The loop may have stopped when runAwait returned, and a stopped io_context returns from
  // run_for at once unless it is restarted.
  io.restart();
  io.run_for(50ms);  // let the last datagrams arrive
  ASSERT_GE(target.received.size(), 2u);
  // Two of the four candidates qualify and both lead to this target, so a pass adds two datagrams
  // and an odd count would mean a pass cut short.
  EXPECT_EQ(target.received.size() % 2, 0u);  // whole passes of two probes
  for (const auto& probe : target.received) {
    EXPECT_EQ(std::string(probe.begin(), probe.end()), "halvern-punch-v1");
    EXPECT_TRUE(isPunchProbe(probe));
  }
}

TEST_F(STUNClientTest, EachPassSendsTheAuthenticatedProbeAfterThePlainOne) {
  FakeSTUNServer target(io);
  target.silent = true;
  auto ctx = Context::background(io.get_executor());
  auto shared = std::make_shared<SocketPacketConn>(socket);
  std::string signedProbe = authenticatedPunchProbe("att-1", "s3cret", PunchSender::Connecting);
  runAwait(io, sendPunchProbes(ctx, shared, {{"host", "udp", "127.0.0.1", target.port()}}, 150ms, signedProbe));
  io.restart();
  io.run_for(50ms);  // let the last datagrams arrive
  ASSERT_GE(target.received.size(), 2u);
  ASSERT_EQ(target.received.size() % 2, 0u);
  for (size_t i = 0; i < target.received.size(); i += 2) {
    EXPECT_TRUE(isPunchProbe(target.received[i])) << i;
    EXPECT_EQ(std::string(target.received[i + 1].begin(), target.received[i + 1].end()), signedProbe) << i;
  }
}

// Records the TTL limit of each probe instead of sending it.
class HopsRecordingConn : public PacketConn {
 public:
  explicit HopsRecordingConn(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::optional<asio::ip::udp::endpoint> localEndpoint() const override { return std::nullopt; }
  boost::system::error_code sendTo(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>) override {
    hops.push_back(0);
    return {};
  }
  boost::system::error_code sendToWithin(const asio::ip::udp::endpoint&, std::span<const std::uint8_t>,
                                         int limit) override {
    hops.push_back(limit);
    return {};
  }
  asio::awaitable<Result<ReceivedDatagram>> receive() override { co_return makeError("nothing to read"); }
  asio::any_io_executor executor() override { return executor_; }
  std::vector<int> hops;  // 0: a full TTL

 private:
  asio::any_io_executor executor_;
};

// The hard side of the birthday method keeps the small TTL all along; with
// no opening phase every probe has the full TTL.
TEST_F(STUNClientTest, PunchProbesKeepTheSmallTTLForTheirOpeningPhase) {
  struct Case {
    std::chrono::milliseconds opening;
    int hops;  // of every probe; 0: the full TTL
  };
  for (const Case& c :
       {Case{0ms, 0}, Case{std::chrono::duration_cast<std::chrono::milliseconds>(1h), kPunchOpeningHops}}) {
    auto ctx = Context::background(io.get_executor());
    auto conn = std::make_shared<HopsRecordingConn>(io.get_executor());
    runAwait(io, sendPunchProbes(ctx, conn, {{"host", "udp", "127.0.0.1", 9}}, 250ms, {}, c.opening));
    io.restart();
    ASSERT_FALSE(conn->hops.empty()) << c.opening.count();
    EXPECT_EQ(std::count(conn->hops.begin(), conn->hops.end(), c.hops), std::ssize(conn->hops)) << c.opening.count();
  }
}

TEST_F(STUNClientTest, PunchProbesStopWhenTheContextEnds) {
  FakeSTUNServer target(io);
  target.silent = true;
  auto ctx = Context::background(io.get_executor());
  auto shared = std::make_shared<SocketPacketConn>(socket);
  bool finished = false;
  // With a duration of one hour only the cancelled context can end the probes within the test.
  asio::co_spawn(io, sendPunchProbes(ctx, shared, {{"host", "udp", "127.0.0.1", target.port()}}, 1h),
                 [&](std::exception_ptr) { finished = true; });
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (target.received.empty() && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  EXPECT_FALSE(target.received.empty());  // the first pass goes out at once
  ctx->cancel();
  while (!finished && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  EXPECT_TRUE(finished);
  runAwait(io, sendPunchProbes(ctx, nullptr, {{"host", "udp", "127.0.0.1", 9}}, 1h));
  // A fresh context, because the other one is already cancelled and would hide whether the empty
  // candidate list alone makes the call return.
  runAwait(io, sendPunchProbes(Context::background(io.get_executor()), shared, {}, 1h));
}

}  // namespace
}  // namespace halvern
