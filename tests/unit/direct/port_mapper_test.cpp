#include "direct/port_mapper.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/tasks.hpp"
#include "direct/nat_mapping.hpp"
#include "loop_helpers.hpp"

namespace halvern {
namespace {

using testing::loopback;
using testing::runAwait;
using Bytes = std::vector<std::uint8_t>;

// A gateway on loopback speaking NAT-PMP only (PCP requests get its
// unsupported-version reply), or nothing at all when `silent`.
class FakeNatpmpGateway {
 public:
  explicit FakeNatpmpGateway(asio::io_context& io) : socket_(io, loopback()) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeNatpmpGateway() { socket_.close(); }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  std::uint32_t granted = 3600;
  bool silent = false;
  std::vector<Bytes> mapRequests;  // NAT-PMP UDP mapping requests, in order
  int pcpRequests = 0;

 private:
  asio::awaitable<void> serve() {
    Bytes buf(1100);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Bytes d(buf.begin(), buf.begin() + static_cast<long>(n));
      Bytes answer;
      if (d.size() >= 2 && d[0] == 2) {
        ++pcpRequests;
        answer = {0, static_cast<std::uint8_t>(128 + d[1]), 0, 1, 0, 0, 0, 1};
      } else if (d == Bytes{0, 0}) {
        answer = {0, 128, 0, 0, 0, 0, 0, 1, 198, 51, 100, 7};
      } else if (d.size() == 12 && d[1] == 1) {
        mapRequests.push_back(d);
        std::uint32_t life = (d[8] | d[9] | d[10] | d[11]) ? granted : 0;
        answer = {0,
                  129,
                  0,
                  0,
                  0,
                  0,
                  0,
                  1,
                  d[4],
                  d[5],
                  0x9c,
                  0x41,
                  static_cast<std::uint8_t>(life >> 24),
                  static_cast<std::uint8_t>(life >> 16),
                  static_cast<std::uint8_t>(life >> 8),
                  static_cast<std::uint8_t>(life)};
      }
      if (silent || answer.empty()) continue;
      boost::system::error_code ignored;
      socket_.send_to(asio::buffer(answer), from, 0, ignored);
    }
  }
  asio::ip::udp::socket socket_;
};

struct Seen {
  std::vector<std::optional<PortMapping>> changes;
};

TEST(PortMapperTest, FallsBackToNatpmpRenewsAtHalfTheLeaseAndDeletesOnClose) {
  asio::io_context io;
  FakeNatpmpGateway gateway(io);
  gateway.granted = 2;  // renewed after 1 s
  auto ctx = Context::background(io.get_executor());
  Seen seen;
  auto mapper =
      PortMapper::start(ctx, 4000, {.gateway = gateway.endpoint(), .firstWait = std::chrono::milliseconds(50)},
                        [&](const std::optional<PortMapping>& m) { seen.changes.push_back(m); });
  runAwait(io, mapper->waitFirst(std::chrono::seconds(10)));
  ASSERT_TRUE(mapper->mapping());
  EXPECT_EQ(mapper->mapping()->protocol, "NAT-PMP");
  EXPECT_EQ(mapper->mapping()->address(), "198.51.100.7:40001");
  ASSERT_EQ(seen.changes.size(), 1u);
  EXPECT_EQ(gateway.pcpRequests, 1);  // asked once, then never again
  runAwait(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200 && gateway.mapRequests.size() < 2; ++i)
      co_await sleepFor(ctx, std::chrono::milliseconds(50));
  }());
  ASSERT_EQ(gateway.mapRequests.size(), 2u);
  EXPECT_EQ(gateway.pcpRequests, 1);
  // The renewal asks for the port it was granted; the mapping is unchanged.
  EXPECT_EQ(gateway.mapRequests[1][6], 0x9c);
  EXPECT_EQ(seen.changes.size(), 1u);
  mapper->close();
  runAwait(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200 && gateway.mapRequests.size() < 3; ++i)
      co_await sleepFor(ctx, std::chrono::milliseconds(10));
  }());
  ASSERT_EQ(gateway.mapRequests.size(), 3u);
  EXPECT_EQ(gateway.mapRequests[2], natpmpMapRequest(4000, 0, 0));
  EXPECT_EQ(seen.changes.size(), 1u);  // nobody is told after close
}

TEST(PortMapperTest, SilentGatewayEndsTheFirstExchangeWithoutMapping) {
  asio::io_context io;
  FakeNatpmpGateway gateway(io);
  gateway.silent = true;
  auto ctx = Context::background(io.get_executor());
  auto mapper = PortMapper::start(
      ctx, 4000, {.gateway = gateway.endpoint(), .firstWait = std::chrono::milliseconds(10), .sendsPerExchange = 2},
      nullptr);
  // The caller's bound holds even while the mapper still tries.
  auto started = std::chrono::steady_clock::now();
  runAwait(io, mapper->waitFirst(std::chrono::milliseconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  runAwait(io, mapper->waitFirst(std::chrono::seconds(10)));
  EXPECT_FALSE(mapper->mapping());
  EXPECT_EQ(gateway.pcpRequests, 2);
  EXPECT_EQ(gateway.mapRequests.size(), 0u);  // no external address, no mapping asked
  mapper->close();
}

// An IGD that answers AddPortMapping with the codes it is given, in turn
// (then success); called from the worker threads.
class FakeIgd : public IgdClient {
 public:
  explicit FakeIgd(std::vector<int> addResults) : addResults_(std::move(addResults)) {}
  Result<IgdDevice> discover(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    ++discoveries;
    return IgdDevice{"http://10.0.0.1:5000/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1", "10.0.0.2"};
  }
  Result<std::string> externalAddress(const IgdDevice&) override { return std::string("198.51.100.9"); }
  int addMapping(const IgdDevice&, int externalPort, int internalPort, std::uint32_t lease) override {
    std::lock_guard lock(mutex_);
    adds.push_back({externalPort, internalPort, lease});
    if (adds.size() > addResults_.size()) return 0;
    return addResults_[adds.size() - 1];
  }
  void deleteMapping(const IgdDevice&, int externalPort) override {
    std::lock_guard lock(mutex_);
    deletes.push_back(externalPort);
  }
  struct Add {
    int externalPort, internalPort;
    std::uint32_t lease;
  };
  std::mutex mutex_;
  int discoveries = 0;
  std::vector<Add> adds;
  std::vector<int> deletes;

 private:
  std::vector<int> addResults_;
};

// A gateway address where nothing listens: PCP and NAT-PMP are refused at once.
asio::ip::udp::endpoint silentGatewayPort(asio::io_context& io) {
  asio::ip::udp::socket probe(io, loopback());
  auto endpoint = probe.local_endpoint();
  probe.close();
  return endpoint;
}

TEST(PortMapperTest, FallsBackToUpnpIgdAndDeletesItsMappingOnClose) {
  struct Case {
    const char* name;
    std::vector<int> addResults;
    bool mapped;
    std::vector<std::uint32_t> leases;  // of the adds of the first exchange
    bool samePort;
  } cases[] = {
      {"lease granted", {0}, true, {3600}, true},
      {"only permanent leases", {kIgdOnlyPermanentLeases, 0}, true, {3600, 0}, true},
      {"port held by another machine", {kIgdConflictInMappingEntry, 0}, true, {3600, 3600}, false},
      {"refused", {501}, false, {3600}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    WorkerPool workers(2);
    auto igd = std::make_shared<FakeIgd>(c.addResults);
    auto ctx = Context::background(io.get_executor());
    PortMapper::Options options{.gateway = silentGatewayPort(io), .lifetime = 3600};
    options.igd = igd;
    options.workers = &workers;
    auto mapper = PortMapper::start(ctx, 4000, options, nullptr);
    runAwait(io, mapper->waitFirst(std::chrono::seconds(10)));
    ASSERT_EQ(mapper->mapping().has_value(), c.mapped);
    std::vector<std::uint32_t> leases;
    int lastPort = 0;
    {
      std::lock_guard lock(igd->mutex_);
      for (const auto& add : igd->adds) {
        leases.push_back(add.lease);
        EXPECT_EQ(add.internalPort, 4000);
        lastPort = add.externalPort;
      }
      EXPECT_EQ(igd->adds.front().externalPort, 4000);
    }
    EXPECT_EQ(leases, c.leases);
    if (c.mapped) {
      EXPECT_EQ(mapper->mapping()->protocol, kPortMappingUPnP);
      EXPECT_EQ(mapper->mapping()->externalHost, "198.51.100.9");
      EXPECT_EQ(mapper->mapping()->externalPort, lastPort);
      EXPECT_EQ(mapper->mapping()->lifetime, c.leases.back());
      EXPECT_EQ(lastPort == 4000, c.samePort);
    }
    mapper->close();
    ctx->cancel();
    io.run();
    workers.join();
    std::lock_guard lock(igd->mutex_);
    EXPECT_EQ(igd->discoveries, 1);
    EXPECT_EQ(igd->deletes, c.mapped ? std::vector<int>{lastPort} : std::vector<int>{});
  }
}

TEST(PortMapperTest, RenewsAnIgdMappingAtTheIgdAtHalfTheLease) {
  asio::io_context io;
  WorkerPool workers(2);
  auto igd = std::make_shared<FakeIgd>(std::vector<int>{});
  auto ctx = Context::background(io.get_executor());
  PortMapper::Options options{.gateway = silentGatewayPort(io), .lifetime = 2};
  options.igd = igd;
  options.workers = &workers;
  auto mapper = PortMapper::start(ctx, 4000, options, nullptr);
  auto adds = [&] {
    std::lock_guard lock(igd->mutex_);
    return igd->adds.size();
  };
  runAwait(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200 && adds() < 2; ++i) co_await sleepFor(ctx, std::chrono::milliseconds(50));
  }());
  ASSERT_EQ(adds(), 2u);
  mapper->close();
  ctx->cancel();
  io.run();
  workers.join();
  std::lock_guard lock(igd->mutex_);
  EXPECT_EQ(igd->discoveries, 1);  // the device found once is asked again
  EXPECT_EQ(igd->adds[1].externalPort, 4000);
  EXPECT_EQ(igd->deletes, std::vector<int>{4000});
}

TEST(PortMapperTest, DefaultGatewayFromTheRouteTable) {
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string> want;
  } cases[] = {
      {"default route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "192.0.2.1"},
      {"after a link route",
       "eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"down", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"no gateway flag", "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"none", "", std::nullopt},
      {"garbage", "eth0\t00000000\tzz\t0003\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultGatewayFromRouteTable(header + c.rows), c.want) << c.name;
}

TEST(PortMapperTest, MappedCandidateJoinsBeforeLoopback) {
  std::vector<DirectCandidate> gathered = {{"host", "udp", "10.1.0.2", 4000},
                                           {"srflx", "udp", "198.51.100.7", 5000, "endpoint-dependent"},
                                           {"host", "udp", "127.0.0.1", 4000}};
  PortMapping mapping{"PCP", "198.51.100.7", 40001, 3600};
  auto with = withPortMapping(gathered, mapping);
  std::vector<DirectCandidate> want = gathered;
  want.insert(want.begin() + 2, DirectCandidate{"mapped", "udp", "198.51.100.7", 40001});
  EXPECT_EQ(with, want);
  EXPECT_TRUE(portMappingOffered({}, with));
  EXPECT_TRUE(portMappingOffered(with, {}));
  EXPECT_FALSE(portMappingOffered(gathered, gathered));
  // Moved, then lost.
  mapping.externalPort = 40002;
  EXPECT_EQ(withPortMapping(with, mapping)[2].Port, 40002);
  EXPECT_EQ(withPortMapping(with, std::nullopt), gathered);
  // Where the router maps the very port STUN saw, the mapped candidate
  // takes the reflexive one's place and keeps what it said about the NAT.
  auto same = withPortMapping(gathered, PortMapping{"NAT-PMP", "198.51.100.7", 5000, 3600});
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[1], (DirectCandidate{"mapped", "udp", "198.51.100.7", 5000, "endpoint-dependent"}));
}

}  // namespace
}  // namespace halvern
