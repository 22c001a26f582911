// The hosting runtime's pure parts: the registration it sends, the status
// snapshot it writes, and the connect side's path label.
#include "private/serve_runtime.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "private/connect_runtime.hpp"
#include "support/command_harness.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern::testing {
namespace {

namespace json = boost::json;

// Calls the hosting runtime's methods directly and compares what they return. The fixture fills a
// PrivateServeRuntime with three services and a traffic meter; tests then plug this fixed direct
// server into rt->direct to see the registration and the status with and without one. One test
// runs the control loop itself against a port where nothing answers. The remaining tests need no
// hosting runtime: they feed JSON replies to the message readers and set paths on a connect
// runtime to read its label.
class FakeDirectServer : public PrivateDirectServer {
 public:
  std::vector<DirectCandidate> candidates() const override { return {{"srflx", "udp", "203.0.113.9", 4500}}; }
  DirectPeer peer() const override { return {"halvern-private/2", "pin"}; }
  void authorize(DirectAuthorization) override {}
  int activeCount() const override { return 2; }
  void close() override {}
};

PrivateServiceEntry entry(std::string name, std::string protocol, std::string host, int port) {
  PrivateServiceEntry e;
  e.Name = std::move(name);
  e.Protocol = std::move(protocol);
  e.LocalHost = std::move(host);
  e.LocalPort = port;
  return e;
}

class ServeRuntimeTest : public ::testing::Test {
 protected:
  ServeRuntimeTest() : rt(std::make_shared<PrivateServeRuntime>(harness.env)) {
    rt->machineID = "m-1";
    rt->machineName = "laptop";
    rt->services = {{"svc-b", entry("web", "", " ", 8080)},
                    {"svc-a", entry("ssh", " tcp ", " ::1 ", 22)},
                    {"svc-c", entry("Zed", "tcp", "10.0.0.2", 9)}};
    rt->meter = std::make_shared<TrafficMeter>(false);
  }
  // Must stay declared before rt: the constructor passes harness.env to the runtime, and members
  // are built in declaration order and destroyed in reverse.
  CommandHarness harness;
  std::shared_ptr<PrivateServeRuntime> rt;
};

TEST_F(ServeRuntimeTest, RegistrationListsServicesByNameWithDefaults) {
  json::value message = rt->registerMessage();
  auto& o = message.as_object();
  EXPECT_EQ(o.at("type").as_string(), "private_register");
  EXPECT_EQ(o.at("machine_id").as_string(), "m-1");
  EXPECT_EQ(o.at("machine_name").as_string(), "laptop");
  EXPECT_EQ(o.at("client_version").as_string(), "0.3.15");
  struct Want {
    const char *id, *name, *protocol, *host;
    int port;
  };
  // Byte-wise by name: capitals first.
  std::vector<Want> want = {{"svc-c", "Zed", "tcp", "10.0.0.2", 9},
                            {"svc-a", "ssh", "tcp", "::1", 22},
                            {"svc-b", "web", "tcp", "127.0.0.1", 8080}};
  auto& list = o.at("services").as_array();
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto& s = list[i].as_object();
    EXPECT_EQ(s.at("service_id").as_string(), want[i].id);
    EXPECT_EQ(s.at("service_name").as_string(), want[i].name);
    EXPECT_EQ(s.at("protocol").as_string(), want[i].protocol);
    EXPECT_EQ(s.at("local_host").as_string(), want[i].host);
    EXPECT_EQ(s.at("local_port").as_int64(), want[i].port);
    // Without a direct server both fields are still sent, as an empty list and empty strings,
    // rather than left out.
    EXPECT_EQ(encodeJSON(s.at("direct_candidates")), "[]");
    EXPECT_EQ(encodeJSON(s.at("direct_peer")), R"({"protocol":"","spki_sha256":""})");
  }

  // The message is built anew on each call, so setting the server now is enough. Every service
  // then carries the same candidates and peer.
  rt->direct = std::make_shared<FakeDirectServer>();
  json::value withDirect = rt->registerMessage();
  for (const auto& s : withDirect.at("services").as_array()) {
    EXPECT_EQ(encodeJSON(s.at("direct_candidates")),
              R"([{"type":"srflx","network":"udp","host":"203.0.113.9","port":4500}])");
    EXPECT_EQ(encodeJSON(s.at("direct_peer")), R"({"protocol":"halvern-private/2","spki_sha256":"pin"})");
  }
}

TEST_F(ServeRuntimeTest, StatusSnapshotCountsBothPaths) {
  rt->relays = std::make_shared<RelayStreams>(rt->meter, [](std::string) -> asio::awaitable<void> { co_return; });
  // The sockets are never connected; the relay table only needs entries to count.
  asio::ip::tcp::socket s1(harness.io), s2(harness.io);
  rt->relays->add("pc-1", std::make_shared<LocalTCPConn>(std::move(s1)));
  rt->relays->add("pc-2", std::make_shared<LocalTCPConn>(std::move(s2)));
  rt->meter->setState("connected");
  rt->meter->addSent(100);
  rt->meter->addReceived(7);
  rt->configPath = "/etc/halvern.yaml";

  // With no direct server set, the direct count is 0 and the total is the two relays alone.
  PrivateRuntimeStatus none = rt->statusSnapshot();
  EXPECT_EQ(none.ActiveDirect, 0);
  EXPECT_EQ(none.ActiveRelay, 2);
  EXPECT_EQ(none.ActiveConnections, 2);

  rt->direct = std::make_shared<FakeDirectServer>();
  PrivateRuntimeStatus s = rt->statusSnapshot();
  EXPECT_EQ(s.Mode, "destination serve");
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.MachineID, "m-1");
  EXPECT_EQ(s.MachineName, "laptop");
  // Ordered by id here, while the registration orders by name and starts with svc-c.
  EXPECT_EQ(s.ServiceIDs, (std::vector<std::string>{"svc-a", "svc-b", "svc-c"}));
  EXPECT_EQ(s.ServiceCount, 3);
  EXPECT_EQ(s.ActiveDirect, 2);
  // Two from the fake server's activeCount plus the two relays added above.
  EXPECT_EQ(s.ActiveConnections, 4);
  EXPECT_EQ(s.SentTotal, 100u);
  EXPECT_EQ(s.RecvTotal, 7u);
  EXPECT_EQ(s.ClientVersion, "0.3.15");
  EXPECT_EQ(s.ConfigPath, "/etc/halvern.yaml");
  // The process id and the time differ from run to run, so only their sign is checked.
  EXPECT_GT(s.PID, 0);
  EXPECT_GT(s.UpdatedAt, 0);
}

TEST_F(ServeRuntimeTest, TheLeaseRunsOutWhileTheServerIsUnreachable) {
  TempDir dir;
  ScopedEnv env;
  // Points the configuration directory at a temporary one, so the loop does not depend on the
  // user's own files.
  env.set("XDG_CONFIG_HOME", dir.path());
  rt->opts = {"http://127.0.0.1:1", "tok"};  // nothing listens there
  // The lease is short to keep the test quick, yet far longer than the 10 ms initial delay, so the
  // loop gets under way before it ends.
  rt->leaseDuration = std::chrono::milliseconds(300);
  rt->initialDelay = std::chrono::milliseconds(10);
  auto ctx = Context::background(harness.io.get_executor());
  // Nothing cancels ctx, so the loop has to end by itself when the lease runs out; otherwise this
  // call would not return.
  Error err = harness.run(rt->runControlLoop(ctx, "key"));
  EXPECT_EQ(err.message(), "private service authorization expired; reconnect to the control server");
  // No connection was ever made, so the state never got past connecting.
  EXPECT_EQ(rt->meter->snapshot().state, "connecting");
}

TEST(ServeMessagesTest, RegisterResultAcceptsOnlyABooleanTrue) {
  struct Case {
    const char* message;
    RegisterResult::Kind kind;
    const char* error;
  };
  using K = RegisterResult::Kind;
  // A string "true" or the number 1 is malformed, neither accepted nor refused. A refusal without
  // an error text reports "<nil>" instead of an empty string.
  std::vector<Case> cases = {
      {R"({"ok": true})", K::accepted, ""},
      {R"({"ok": false, "error": "token revoked"})", K::refused, "token revoked"},
      {R"({"ok": false})", K::refused, "<nil>"},
      {R"({"ok": "true"})", K::malformed, ""},
      {R"({"ok": 1})", K::malformed, ""},
      {R"({})", K::malformed, ""},
  };
  for (const auto& c : cases) {
    RegisterResult r = registerResultFrom(*parseJSON(c.message));
    EXPECT_EQ(r.kind, c.kind) << c.message;
    EXPECT_EQ(r.error, c.error) << c.message;
  }
}

TEST(ServeMessagesTest, RelayOpenTarget) {
  struct Case {
    const char* message;
    const char* host;
    int port;
  };
  // A missing, null or blank host falls back to 127.0.0.1. A port may be a number or digits in a
  // string; 22.9 is cut to 22, while "x" and 1e300, which no int can hold, give 0.
  std::vector<Case> cases = {
      {R"({"local_host": " ::1 ", "local_port": 22})", "::1", 22},
      {R"({"local_host": "db.lan", "local_port": "5432"})", "db.lan", 5432},
      {R"({"local_port": 22.9})", "127.0.0.1", 22},
      {R"({"local_host": null, "local_port": "x"})", "127.0.0.1", 0},
      {R"({"local_host": "  ", "local_port": 1e300})", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    RelayOpenTarget t = relayOpenTarget(*parseJSON(c.message));
    EXPECT_EQ(t.host, c.host) << c.message;
    EXPECT_EQ(t.port, c.port) << c.message;
  }
}

TEST(ConnectRuntimeTest, PathLabelCountsPathsOrShowsTheMode) {
  CommandHarness harness;
  PrivateConnectRuntime rt(harness.env);
  rt.mode = ConnectionMode::Auto;
  // With no path set yet, the label falls back to the mode.
  EXPECT_EQ(rt.currentPathLabel(), "auto");
  rt.setPath("pc-1", "relay");
  rt.setPath("pc-2", "direct");
  rt.setPath("pc-3", "direct");
  // Paths are counted by kind, and direct comes first although the relay path was set before it.
  EXPECT_EQ(rt.currentPathLabel(), "direct:2 relay:1");
  rt.clearPath("pc-1");
  // A kind whose count drops to zero disappears instead of showing as relay:0.
  EXPECT_EQ(rt.currentPathLabel(), "direct:2");
}

}  // namespace
}  // namespace halvern::testing
