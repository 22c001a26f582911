// Private services end to end: `serve` and `connect` as real processes
// against the stand-in server, carrying bytes to real local services on
// loopback through the relay and the direct path.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "api/http_client.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/json_log_lines.hpp"
#include "support/process.hpp"
#include "support/script_service.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Takes connections and never reads from them.
constexpr const char* kHold = R"PY(
import socket, time
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
print(srv.getsockname()[1], flush=True)
held = []
while True:
    c, _ = srv.accept()
    held.append(c)
)PY";

// The seed is fixed, so every call yields the same sequence and a failure can be repeated. Two
// calls with the same size return equal data, and a shorter result is a prefix of a longer one.
std::string randomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A blocking client of the connect listener.
struct Client {
  // Declared before the socket, which is built from it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  // Throws when nothing listens on the port, so a runtime has to have printed its listening line
  // before a test gets here.
  explicit Client(int port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  // Sends the bytes and reads as many back, from a second thread so neither
  // direction waits on the other.
  std::string roundTrip(const std::string& data) {
    std::thread writer([&] { asio::write(socket, asio::buffer(data)); });
    std::string back(data.size(), '\0');
    boost::system::error_code ec;
    // A close halfway leaves n below the sent size. The result is then shorter than the data, and
    // the caller's comparison fails without an exception from here.
    std::size_t n = asio::read(socket, asio::buffer(back), ec);
    // The writer uses data and socket by reference, so it has to end before this function returns.
    writer.join();
    back.resize(n);
    return back;
  }
  // True when the other end closed (end of stream) instead of sending;
  // false when nothing came within the limit.
  bool closedByPeer(int limitMs = 30000) {
    pollfd readable{socket.native_handle(), POLLIN, 0};
    // poll returns 0 at the time limit and -1 on an error; both count as "not closed". A hang-up
    // also wakes it, not just data.
    if (::poll(&readable, 1, limitMs) != 1) return false;
    char c;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as a close too: a peer that is killed or drops unread data may end the
    // connection that way instead of with an end of stream. If a byte was read, ec is clear and
    // the answer is false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

class PrivateE2E : public ::testing::Test {
 protected:
  // Tests search the output for literal lines, which color codes would break up. env is already
  // built here, as members are initialized before the constructor body runs.
  PrivateE2E() { env["NO_COLOR"] = "1"; }

  std::unique_ptr<ChildProcess> startEcho(int& port, const char* script = kEchoServerScript) {
    std::string printed;
    auto p = startScriptService(script, env, printed);
    // The script prints the port it was given by the system as its first output; stoi throws if
    // that is not a number.
    port = std::stoi(printed);
    return p;
  }

  // The stand-in the runtimes talk to: `dev`, unless a test runs its own.
  DevServer& server() { return own ? *own : dev; }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    // The binary goes in front and the server flags behind, so {"status"} runs as: halvern status
    // --server <url> --token tok. The URL is fixed at launch, so a server that is replaced later
    // must come back on the same address.
    args.insert(args.begin(), halvernBinary());
    args.insert(args.end(), {"--server", server().apiURL(), "--token", "tok"});
    return std::make_unique<ChildProcess>(args, env);
  }

  std::unique_ptr<ChildProcess> startServe(std::vector<std::string> args) {
    // The machine ID and name are fixed, which is why tests can look for "m-e2e" and address a
    // service as "laptop/echo".
    args.insert(args.begin(), {"serve", "--machine-id", "m-e2e", "--machine-name", "laptop", "--meter", "plain"});
    auto p = start(args);
    // Waits for exactly one service, so a test that hosts two has to use start() and wait for its
    // own count. A failed wait is recorded, but the test goes on with the process it gets.
    EXPECT_TRUE(waitRegistered(1)) << p->err();
    return p;
  }

  std::unique_ptr<ChildProcess> startConnect(const std::string& target, int listenPort, const std::string& mode) {
    auto p = start({"connect", target, "--listen", "127.0.0.1:" + std::to_string(listenPort), "--connection-mode", mode,
                    "--meter", "off"});
    // The line shows that the port accepts connections; a Client made before it could be refused.
    EXPECT_TRUE(p->waitForOutput([](const std::string& out) { return out.find("listening on ") != std::string::npos; }))
        << p->err();
    return p;
  }

  // An echo service, `serve` hosting it and `connect` to it through the
  // relay, with one connection that has carried bytes.
  struct RelayedEcho {
    // Members are destroyed in reverse order: the client first, then connect and serve, and the
    // echo service last.
    std::unique_ptr<ChildProcess> echo, serve, connect;
    int listenPort = 0;
    std::unique_ptr<Client> client;
  };
  RelayedEcho startRelayedEcho() {
    RelayedEcho r;
    int echoPort = 0;
    r.echo = startEcho(echoPort);
    r.serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
    r.listenPort = freeLoopbackPort();
    r.connect = startConnect("echo", r.listenPort, "relay");
    r.client = std::make_unique<Client>(r.listenPort);
    // Proves that the whole path works before a test breaks a part of it, so a later failure comes
    // from what the test did.
    EXPECT_EQ(r.client->roundTrip("before"), "before");
    return r;
  }

  json::array services() {
    auto parsed = parseJSON(server().apiGet("/v1/private/services", "tok"));
    // An unreadable answer becomes an empty list, which the waits take as "nothing registered
    // yet".
    return parsed ? parsed->at("services").as_array() : json::array{};
  }

  bool waitRegistered(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The count must match exactly; more services than asked for keep the loop waiting until it
      // gives up after 30 seconds.
      if (services().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  json::value readStatus() {
    // This is the place for a `serve` without --config; with a configuration file the status is
    // written beside that file instead.
    auto text = readWholeFile(home.path() + "/config/Halvern/status/private-serve.json");
    // A file that is missing or does not parse gives null. at() throws on null, so predicates that
    // may run before the first write check is_object() first.
    if (!text) return nullptr;
    auto parsed = parseJSON(*text);
    return parsed ? *parsed : json::value(nullptr);
  }

  // Repeats pred every 50 ms for up to 30 seconds. It may run many times, so it should only look
  // at state, or overwrite what it keeps, as the wait for the close list does.
  template <class Pred>
  bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Stays above env, which is built from it.
  TempDir home;
  Env env = isolatedEnv(home);
  DevServer dev;
  // When set, it takes the place of dev in start(), services() and the waits, so a test sets it
  // before it launches a runtime.
  std::unique_ptr<DevServer> own;
};

TEST_F(PrivateE2E, RelayCarriesBytesBothWaysAndTheStatusFileFollows) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  EXPECT_NE(serve->out().find("serving 1 private service(s) as laptop (m-e2e)\n"), std::string::npos);
  int listenPort = freeLoopbackPort();
  // The target names machine and service; other tests give the bare service name, which is enough
  // while one machine hosts it.
  auto connect = startConnect("laptop/echo", listenPort, "relay");

  {
    Client client(listenPort);
    std::string data = randomBytes(3 << 20);
    // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of binary data twice.
    EXPECT_TRUE(client.roundTrip(data) == data);
    // Written once a second: wait for a snapshot taken after the transfer.
    ASSERT_TRUE(eventually([&] {
      auto s = readStatus();
      // Both conditions have to hold in one snapshot: the connection is still open and the total
      // has reached 3 << 20 = 3145728 bytes. That is why the wait sits inside the client's block.
      return s.is_object() && s.at("active_relay").as_int64() == 1 && s.at("recv_total").as_int64() >= (3 << 20);
    }));
    auto s = readStatus().as_object();
    EXPECT_EQ(s.at("mode").as_string(), "destination serve");
    EXPECT_EQ(s.at("state").as_string(), "connected");
    EXPECT_EQ(s.at("machine_id").as_string(), "m-e2e");
    EXPECT_EQ(s.at("active_connections").as_int64(), 1);
    EXPECT_EQ(s.at("service_count").as_int64(), 1);
  }
  // The client went out of scope above, which closed its connection; the count follows with a
  // later write of the file.
  EXPECT_TRUE(eventually([&] { return readStatus().at("active_relay").as_int64() == 0; }));
  EXPECT_TRUE(
      connect->waitForOutput([](const std::string& out) { return out.find(" using relay\n") != std::string::npos; }));
  // Mode relay makes no connect attempt at the server.
  std::string recorded = dev.testRequest("GET", "/_test/requests");
  EXPECT_EQ(recorded.find("/v1/private/connect"), std::string::npos);

  serve->signal(SIGINT);
  auto r = serve->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Read after the process has ended, so this is the final state of the file and not one of the
  // periodic snapshots.
  auto last = readStatus().as_object();
  EXPECT_EQ(last.at("active_connections").as_int64(), 0);
  EXPECT_GE(last.at("sent_total").as_int64(), 3 << 20);
  // Ties the file to this process.
  EXPECT_EQ(last.at("pid").as_int64(), serve->pid());
  connect->signal(SIGINT);
  EXPECT_EQ(connect->wait().exitCode, 0);
}

TEST_F(PrivateE2E, DirectAndAutoModesGoPeerToPeerAndTheStatusCountsIt) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  for (std::string mode : {"direct", "auto"}) {
    int listenPort = freeLoopbackPort();
    auto connect = startConnect("echo", listenPort, mode);
    {
      Client client(listenPort);
      std::string data = randomBytes(3 << 20);
      EXPECT_TRUE(client.roundTrip(data) == data) << mode;
      // Checked while the client is still connected, since the count falls back once it closes.
      ASSERT_TRUE(eventually([&] {
        auto s = readStatus();
        return s.is_object() && s.at("active_direct").as_int64() == 1;
      })) << mode;
    }
    // Stands outside the client's block because the "direct closed" line comes after the
    // connection has ended.
    EXPECT_TRUE(connect->waitForOutput([](const std::string& out) {
      return out.find(" trying direct (") != std::string::npos && out.find(" direct closed\n") != std::string::npos;
    })) << mode
        << ": " << connect->out() << connect->err();
    EXPECT_EQ(connect->out().find(" using relay\n"), std::string::npos) << mode;
    // The set-up line names where the time went.
    std::string out = connect->out();
    size_t via = out.find(" direct via ");
    ASSERT_NE(via, std::string::npos) << mode << ": " << out;
    std::string setUp = out.substr(via, out.find('\n', via) - via);
    size_t at = 0;
    for (const char* part : {"): gathering ", " ms, attempt ", " ms, punching ", " ms, handshake "}) {
      // Each search starts where the previous part was found, so the parts must appear in this
      // order. Once one is missing, at is npos and the rest fail as well.
      at = setUp.find(part, at);
      EXPECT_NE(at, std::string::npos) << mode << ": " << setUp << " lacks " << part;
    }
    EXPECT_TRUE(setUp.ends_with(" ms")) << mode << ": " << setUp;
    EXPECT_EQ(connect->err(), "") << mode;
    // The same `serve` is used for both modes. Without this wait, the count of 1 in the second
    // round could still belong to the first connection.
    EXPECT_TRUE(eventually([&] {
      auto s = readStatus();
      return s.is_object() && s.at("active_direct").as_int64() == 0;
    })) << mode;
  }
  // The relay carried nothing.
  auto relays = parseJSON(dev.testRequest("GET", "/_test/private/relays"));
  ASSERT_TRUE(relays);
  EXPECT_EQ(relays->at("messages").as_int64(), 0);
}

TEST_F(PrivateE2E, ConnectWritesJsonLogLinesWithTheConnectionAndItsPath) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  for (std::string mode : {"direct", "relay"}) {
    int listenPort = freeLoopbackPort();
    auto connect = start({"connect", "echo", "--listen", "127.0.0.1:" + std::to_string(listenPort), "--connection-mode",
                          mode, "--log-format", "json"});
    // The capture keeps a raw pointer under the same name, while the unique_ptr outside goes on
    // owning the process. It watches standard error, where the JSON lines go.
    auto logged = [connect = connect.get()](const std::string& part) {
      return connect->waitForStderr([&part](const std::string& err) { return err.find(part) != std::string::npos; });
    };
    ASSERT_TRUE(logged(R"("event":"listening")")) << connect->err();
    {
      Client client(listenPort);
      EXPECT_EQ(client.roundTrip("hello"), "hello") << mode;
    }
    // A direct connection says when it closes; a relayed one only that it opened.
    ASSERT_TRUE(logged(mode == "direct" ? R"("event":"closed")" : R"("event":"opened")")) << connect->err();
    connect->signal(SIGTERM);
    auto result = connect->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;

    auto lines = parseJsonLogLines(result.err);
    const auto* listening = findLogLine(lines, "listening on ");
    ASSERT_TRUE(listening) << result.err;
    EXPECT_EQ(listening->at("service").as_string(), "laptop/echo");
    EXPECT_EQ(listening->at("mode").as_string(), mode);
    std::map<std::string, const json::object*> byEvent;
    for (const auto& line : lines) {
      // Points into lines, which must not change while the map is in use. If an event occurs more
      // than once, its last line is kept.
      if (const auto* event = line.if_contains("event")) byEvent[std::string(event->as_string())] = &line;
    }
    ASSERT_TRUE(byEvent.count("opened")) << result.err;
    const auto& opened = *byEvent["opened"];
    // The ID ties the lines of one connection together: the message repeats it, and the closing
    // line has to carry the same one.
    std::string id(opened.at("connection").as_string());
    EXPECT_TRUE(id.starts_with("pc")) << id;
    EXPECT_EQ(opened.at("path").as_string(), mode);
    EXPECT_EQ(opened.at("level").as_string(), "info");
    EXPECT_TRUE(std::string_view(opened.at("msg").as_string()).starts_with("connection " + id + " ")) << result.err;
    if (mode == "direct") {
      ASSERT_TRUE(byEvent.count("closed")) << result.err;
      EXPECT_EQ(byEvent["closed"]->at("connection").as_string(), id);
      EXPECT_EQ(byEvent["closed"]->at("path").as_string(), "direct");
    }
    // The meter runs plain on standard output; the log lines are not there.
    EXPECT_EQ(result.out.find("connection "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("listening on"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
  }
}

TEST_F(PrivateE2E, ARefusedOpenReachesTheConnectingSide) {
  // Nothing listens on this port, so the hosting side's dial is refused. `serve` registers the
  // service all the same.
  int closedPort = freeLoopbackPort();
  auto serve = startServe({"--service", "gone", "--local-port", std::to_string(closedPort)});
  int listenPort = freeLoopbackPort();
  auto connect = startConnect("gone", listenPort, "relay");
  // Connecting works although the service is down, because `connect` accepts locally first. The
  // refusal shows as a close of this connection.
  Client client(listenPort);
  EXPECT_TRUE(client.closedByPeer());
  // The text is the dial error of the hosting side; finding it on the connecting side shows that
  // the reason travelled through the relay.
  std::string expected =
      "relay open failed: dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused\n";
  EXPECT_TRUE(connect->waitForStderr([&](const std::string& err) { return err.find(expected) != std::string::npos; }))
      << connect->err();
}

TEST_F(PrivateE2E, ADroppedHostingChannelReconnectsAndKeepsItsStreams) {
  auto relayed = startRelayedEcho();
  // Noted before the drop, both to name the channel to cut and to compare with the session after
  // the reconnect.
  std::string session(services().at(0).at("session_id").as_string());
  dev.testRequest("POST", "/_test/drop", "{\"session_id\":\"" + session + "\"}");
  // Wait for the loss first: until then the old registration could satisfy waitRegistered, and the
  // test would go on before anything had happened.
  EXPECT_TRUE(relayed.serve->waitForStderr(
      [](const std::string& err) { return err.find("private control connection lost: ") != std::string::npos; }));
  ASSERT_TRUE(waitRegistered(1));
  // The same client socket as before the drop, so this checks that the running stream survived and
  // not just that a new one can be opened.
  EXPECT_EQ(relayed.client->roundTrip("after"), "after");
  EXPECT_EQ(services().at(0).at("session_id").as_string(), session);  // the session resumed
}

// The connecting side's channel is lost while a relayed stream runs: that
// stream ends, the channel comes back by itself, and new connections work.
TEST_F(PrivateE2E, ALostConnectChannelEndsItsStreamsAndComesBack) {
  auto relayed = startRelayedEcho();
  std::string hosting(services().at(0).at("session_id").as_string());
  auto agents = parseJSON(dev.testRequest("GET", "/_test/agents"));
  ASSERT_TRUE(agents);
  std::string connecting;
  for (auto& agent : agents->as_array()) {
    // The service list names the hosting session alone, so the connecting side is found as the
    // agent with a different session ID.
    if (agent.at("session_id").as_string() != hosting) connecting = agent.at("session_id").as_string();
  }
  ASSERT_FALSE(connecting.empty());
  // The code and the reason are chosen here and have to reappear word for word in the warning of
  // `connect`.
  dev.testRequest("POST", "/_test/drop",
                  "{\"session_id\":\"" + connecting + "\",\"code\":1011,\"reason\":\"maintenance\"}");
  EXPECT_TRUE(relayed.connect->waitForStderr([](const std::string& err) {
    return err.find("private control connection lost: websocket: close 1011: maintenance\n") != std::string::npos;
  })) << relayed.connect->err();
  EXPECT_TRUE(relayed.client->closedByPeer());

  // Accepted whether or not the new channel is up yet: it waits for it.
  Client after(relayed.listenPort);
  EXPECT_EQ(after.roundTrip("after"), "after");
  // The hosting side's channel was not cut, so it must not report a loss.
  EXPECT_EQ(relayed.serve->err().find("connection lost"), std::string::npos) << relayed.serve->err();
  relayed.connect->signal(SIGINT);
  EXPECT_EQ(relayed.connect->wait().exitCode, 0);
}

// More local connections at once than the hosting side takes direct: those
// beyond its slots go through the relay, and every one gets its bytes back.
TEST_F(PrivateE2E, AHundredParallelConnectionsInModeAutoAllGetTheirBytes) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  int listenPort = freeLoopbackPort();
  auto connect = startConnect("echo", listenPort, "auto");
  constexpr int kClients = 100;
  std::string base = randomBytes(64 << 10);
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The number in front makes each client's data different, so bytes delivered to the wrong
      // connection fail the comparison. Client 7 sends "7" and then the 65536 common bytes.
      std::string data = std::to_string(i) + base;
      // An exception that leaves a thread ends the whole test program. Caught here, a client that
      // cannot connect is simply missing from intact.
      try {
        Client client(listenPort);
        if (client.roundTrip(data) == data) ++intact;
      } catch (const std::exception&) {
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact.load(), kClients) << connect->out() << connect->err() << serve->err();
  // How many connections went each way depends on timing, so the split is printed and not checked.
  std::printf("[parallel] %zu direct, %zu relayed\n", countOf(connect->out(), " direct via "),
              countOf(connect->out(), " using relay\n"));
}

// In mode "direct" a connection beyond the hosting side's slots waits for
// one to end; when none does in time it fails with a line that says why.
// A connection that fell back says why in its warning, and `status` shows
// it with its path and that reason while it lives; one that went direct too.
TEST_F(PrivateE2E, StatusShowsEachLiveConnectionsPathAndReason) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  int listenPort = freeLoopbackPort();
  auto connect = startConnect("echo", listenPort, "auto");
  // Runs `status` again and again until the text appears, for up to 30 seconds. It returns the
  // last output even when the text never came, so the callers check it once more.
  auto statusOut = [&](const std::string& want) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      out = start({"status"})->wait().out;
      if (out.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  };
  // Kept open to the end of the test, so that the later output can list it next to the relayed
  // connection.
  Client direct(listenPort);
  EXPECT_EQ(direct.roundTrip("direct"), "direct");
  std::string out = statusOut(": direct (DIRECT_OK)\n");
  EXPECT_NE(out.find("\nPrivate Connections\nConnect: laptop/echo on 127.0.0.1:" + std::to_string(listenPort) +
                     " (auto)\npc-"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(": direct (DIRECT_OK)\n"), std::string::npos) << out;

  // Set between the two connections: the open one stays direct, and the direct attempt of the next
  // one is expected to fail with PIN_MISMATCH.
  server().testRequest("POST", "/_test/private/direct_fault",
                       R"({"spki_sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  Client relayed(listenPort);
  // The fallback does not show to the local client, which gets its bytes back as usual.
  EXPECT_EQ(relayed.roundTrip("relayed"), "relayed");
  EXPECT_TRUE(connect->waitForStderr([](const std::string& err) {
    return err.find("direct connection failed, falling back to relay: ") != std::string::npos &&
           err.find(" [PIN_MISMATCH]\n") != std::string::npos;
  })) << connect->err();
  out = statusOut(": relay (PIN_MISMATCH)\n");
  EXPECT_NE(out.find(": relay (PIN_MISMATCH)\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": direct (DIRECT_OK)\n"), std::string::npos) << out;

  // This local variable hides the json namespace alias for the rest of the test.
  auto json = start({"status", "--json"})->wait();
  auto doc = parseJSON(json.out);
  ASSERT_TRUE(doc && doc->is_object()) << json.out;
  const auto& connects = doc->at("private_connections").as_array();
  ASSERT_EQ(connects.size(), 1u) << json.out;
  EXPECT_EQ(connects[0].at("target").as_string(), "laptop/echo");
  // A set, because the order in which the connections are listed does not matter.
  std::set<std::string> reasons;
  for (const auto& c : connects[0].at("connections").as_array()) {
    reasons.insert(std::string(c.at("path").as_string()) + " " + std::string(c.at("reason").as_string()));
  }
  EXPECT_EQ(reasons, (std::set<std::string>{"direct DIRECT_OK", "relay PIN_MISMATCH"})) << json.out;

  // Once the process ends, `status` says nothing of it.
  connect->signal(SIGINT);
  // The process has to be gone before `status` runs again, or its connections could still be
  // listed.
  EXPECT_EQ(connect->wait().exitCode, 0);
  EXPECT_EQ(start({"status"})->wait().out.find("Private Connections"), std::string::npos);
}

TEST_F(PrivateE2E, InModeDirectAConnectionBeyondTheSlotsWaitsForOne) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  int listenPort = freeLoopbackPort();
  auto connect = startConnect("echo", listenPort, "direct");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<Client>(listenPort));
    // A completed round trip shows that this connection holds its slot before the next one starts;
    // after 32 of them no slot is free.
    ASSERT_EQ(held.back()->roundTrip("held"), "held") << i << ": " << connect->err();
  }
  // Both the waiting line and the failure line contain this text.
  const std::string slotsTaken = "32 direct connections to laptop/echo are in progress";
  Client waiting(listenPort);
  // A slot is freed only after the waiting line has appeared, so the test cannot pass by the
  // connection getting a slot at once.
  ASSERT_TRUE(connect->waitForOutput([&](const std::string& out) {
    return out.find(" waits for a direct slot: " + slotsTaken + "\n") != std::string::npos;
  })) << connect->out();
  // Closing one leaves 31, and the waiting client brings the number back to 32. The next client
  // therefore finds the slots full again, and none is freed for it.
  held.front().reset();
  EXPECT_EQ(waiting.roundTrip("waited"), "waited") << connect->err();

  Client late(listenPort);
  // The default limit of 30 seconds leaves ample room for the 2500 ms that `connect` waits before
  // it gives up.
  EXPECT_TRUE(late.closedByPeer());
  EXPECT_TRUE(connect->waitForStderr([&](const std::string& err) {
    return err.find("direct connection failed: " + slotsTaken + " and none ended within 2500 ms [PEER_BUSY]\n") !=
           std::string::npos;
  })) << connect->err();
  EXPECT_EQ(connect->out().find(" using relay\n"), std::string::npos);
}

// The stand-in is killed and started again: the new one knows nothing of the
// relayed streams, so `serve` ends them once a new session greets it, and
// its status file counts them out; new connections work again.
TEST_F(PrivateE2E, AServerRestartEndsTheRelayedStreamsItForgot) {
  // A fixed address, used for both servers, since the runtimes keep dialing the URL they were
  // started with.
  std::vector<std::string> listen = {"--listen", "127.0.0.1:" + std::to_string(freeLoopbackPort())};
  own = std::make_unique<DevServer>(listen);
  auto relayed = startRelayedEcho();
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(std::make_unique<Client>(relayed.listenPort));
    EXPECT_EQ(more.back()->roundTrip("more"), "more");
  }
  // Four more clients and the one from startRelayedEcho make five.
  ASSERT_TRUE(eventually([&] {
    auto s = readStatus();
    return s.is_object() && s.at("active_relay").as_int64() == 5;
  }));

  own->process().signal(SIGKILL);
  // The old process must be gone before the new one starts, as both listen on the same port.
  own->process().wait();
  own.reset();
  EXPECT_TRUE(relayed.client->closedByPeer());
  own = std::make_unique<DevServer>(listen);
  ASSERT_TRUE(waitRegistered(1)) << relayed.serve->err();
  // Both conditions are needed: the new session is up, and the five streams that the old server
  // carried are no longer counted.
  EXPECT_TRUE(eventually([&] {
    auto s = readStatus();
    return s.is_object() && s.at("state").as_string() == "connected" && s.at("active_relay").as_int64() == 0;
  })) << encodeJSON(readStatus());
  Client after(relayed.listenPort);
  EXPECT_EQ(after.roundTrip("after"), "after");
}

// Two `serve` with one machine ID share its session and push each other out
// whenever one connects: each waits before it dials again, as after a failed
// attempt, and one of them says why.
TEST_F(PrivateE2E, TwoServesWithOneMachineIDWaitBetweenChannelsAndSayWhy) {
  // Nothing connects to this service, so nothing needs to listen on port 9; the test is about the
  // registration alone.
  auto first = startServe({"--local-port", "9"});
  // Launched with start(), because the first process alone could already satisfy the wait for one
  // service.
  auto second =
      start({"serve", "--machine-id", "m-e2e", "--machine-name", "laptop", "--meter", "plain", "--local-port", "9"});
  const std::string warning =
      "another process probably runs with machine ID m-e2e; give this one its own ID with --machine-id <id>";
  // Either process may be the one that notices, so the warning is looked for in both outputs.
  ASSERT_TRUE(eventually([&] {
    return first->err().find(warning) != std::string::npos || second->err().find(warning) != std::string::npos;
  })) << first->err()
      << second->err();
  auto requests = parseJSON(server().testRequest("GET", "/_test/requests"));
  ASSERT_TRUE(requests);
  int channels = 0;
  for (const auto& r : requests->as_array()) {
    // Counts every request for a channel, of both processes together. Dialing again without a wait
    // would push the number past the limit below.
    if (std::string_view(r.at("target").as_string()).starts_with("/v1/agent/connect")) ++channels;
  }
  // Three short channels in a row each, with waits of 1 and 2 s between them.
  EXPECT_LE(channels, 16) << first->err() << second->err();
  // At most one warning per process, even if it is pushed out again and again.
  for (auto* p : {first.get(), second.get()}) EXPECT_LE(countOf(p->err(), warning), 1u) << p->err();
  first->signal(SIGINT);
  second->signal(SIGINT);
  EXPECT_EQ(first->wait().exitCode, 0);
  EXPECT_EQ(second->wait().exitCode, 0);
}

// One hosting channel carries every relayed stream: a local service that
// stops reading loses its own stream and never holds up the others.
TEST_F(PrivateE2E, AServiceThatStopsReadingLetsTheOtherStreamsFlow) {
  int echoPort = 0, holdPort = 0;
  auto echo = startEcho(echoPort);
  auto hold = startEcho(holdPort, kHold);
  std::string config = home.file("halvern.yaml");
  std::ofstream(config) << "services:\n  - name: echo\n    local_port: " << echoPort
                        << "\n  - name: hold\n    local_port: " << holdPort << "\n";
  // Launched with start(), since startServe() waits for exactly one service and this file names
  // two.
  auto serve = start({"serve", "--config", config, "--machine-id", "m-e2e", "--machine-name", "laptop"});
  ASSERT_TRUE(waitRegistered(2)) << serve->err();
  int stuckPort = freeLoopbackPort(), otherPort = freeLoopbackPort();
  auto toHold = startConnect("laptop/hold", stuckPort, "relay");
  auto toEcho = startConnect("laptop/echo", otherPort, "relay");

  Client stuck(stuckPort);
  std::thread flood([&] {
    // Up to 256 blocks of 1 MiB, meant to fill whatever buffers lie between this client and the
    // service that does not read. The write may block for a long time, so it runs on its own
    // thread.
    std::string block(1 << 20, 'x');
    boost::system::error_code ec;
    for (int i = 0; i < 256 && !ec; ++i) asio::write(stuck.socket, asio::buffer(block), ec);
  });
  Client other(otherPort);
  for (int i = 0; i < 3; ++i) {
    std::string data = randomBytes(4 << 20);
    // Recorded without leaving the test: an early return would destroy the flood thread before its
    // join, which ends the program.
    EXPECT_TRUE(other.roundTrip(data) == data) << "round " << i;
  }
  ::shutdown(stuck.socket.native_handle(), SHUT_RDWR);
  // The shutdown above has to come first, because the thread may be stuck in a write that nobody
  // reads and would not return by itself.
  flood.join();
}

TEST_F(PrivateE2E, RevocationEndsServe) {
  auto serve = startServe({"--local-port", "9"});
  dev.testRequest("POST", "/_test/private/revoke", R"({"machine_id": "m-e2e"})");
  // No signal is sent: the revocation alone must end the process, with status 1 and without a
  // retry.
  auto r = serve->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("error: private service authorization revoked\n"), std::string::npos) << r.err;
}

TEST_F(PrivateE2E, ARefusedRegistrationIsRetriedUnlessItNamesTheToken) {
  // Set before the start, so the first registration meets it. The count of 1 lets the retry
  // through, and startServe() can still see the service registered.
  dev.testRequest("POST", "/_test/private/refuse", R"({"error": "busy", "count": 1})");
  auto serve = startServe({"--local-port", "9"});
  EXPECT_TRUE(serve->waitForStderr([](const std::string& err) {
    return err.find("private control connection lost: private register failed: busy\n") != std::string::npos;
  })) << serve->err();
  // Set while the channel is up, so it takes effect at the next registration, which the drop below
  // brings about. This error names the token, so `serve` has to give up instead of trying again.
  dev.testRequest("POST", "/_test/private/refuse", R"({"error": "invalid agent token", "count": -1})");
  std::string session(services().at(0).at("session_id").as_string());
  dev.testRequest("POST", "/_test/drop", "{\"session_id\":\"" + session + "\"}");
  auto r = serve->wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("error: token is invalid; run `halvern login <agent-token>` with a valid token\n"),
            std::string::npos)
      << r.err;
}

TEST_F(PrivateE2E, SingleServiceModeReplacesTheConfiguredServices) {
  std::string config = home.file("halvern.yaml");
  std::ofstream(config) << "services:\n  - name: web\n    local_port: 8080\n  - name: db\n    local_port: 5432\n";
  // The file names two services, but the port on the command line replaces them. With no --service
  // given, the name is made from the port: 22 becomes "tcp-22".
  auto serve = startServe({"--config", config, "--local-port", "22"});
  auto list = services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).at("service_name").as_string(), "tcp-22");
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait().exitCode, 0);
  // With a configuration file the status file lives beside it.
  EXPECT_TRUE(readWholeFile(home.file("halvern.status.json")).ok());
}

TEST_F(PrivateE2E, AConfigurationWithAPublicAndAPrivateServiceRunsBoth) {
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  std::string config = home.file("halvern.yaml");
  std::ofstream(config) << "services:\n"
                           "  - name: ssh\n    local_port: "
                        << echoPort
                        << "\n"
                           "  - name: game\n    visibility: public\n    protocol: tcp\n    local_port: "
                        << echoPort << "\n";
  auto serve = start({"serve", "--config", config, "--machine-id", "m-e2e"});
  // One and not two: the server's private list has just the ssh entry, as game is marked public.
  ASSERT_TRUE(waitRegistered(1)) << serve->err();
  EXPECT_TRUE(serve->waitForOutput([](const std::string& out) {
    return out.find("forwarding ") != std::string::npos &&
           out.find("serving 1 private service(s)") != std::string::npos;
  })) << serve->out();
  // No terminal and a public service: plain meter lines, never the pinned block.
  EXPECT_TRUE(serve->waitForOutput([](const std::string& out) {
    return out.find("Mode: destination serve | ") != std::string::npos;
  })) << serve->out();
  EXPECT_EQ(serve->out().find("\x1b["), std::string::npos);
  serve->signal(SIGINT);
  auto r = serve->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// An interrupt or a termination ends a runtime whatever it carries. With a
// direct and a relayed connection open (or a direct one that has only just
// ended), the runtime exits with status 0, the connections it carried are
// closed, and its control channel ends with the close frame.
struct StopCase {
  const char* name;
  const char* runtime;  // "serve", "direct" (connect) or "relay" (connect)
  int signal;
  // When set, the direct client closes right before the signal, so the runtime is stopped while it
  // is still clearing up that connection.
  bool directJustEnded = false;
};

class PrivateStop : public PrivateE2E, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PrivateStop, EndsTheRuntimeAndItsConnections) {
  const StopCase& c = GetParam();
  const std::string runtime = c.runtime;
  int echoPort = 0;
  auto echo = startEcho(echoPort);
  auto serve = startServe({"--service", "echo", "--local-port", std::to_string(echoPort)});
  int directPort = freeLoopbackPort(), relayPort = freeLoopbackPort();
  auto direct = startConnect("echo", directPort, "direct");
  auto relay = startConnect("echo", relayPort, "relay");
  // Held by pointer so that a case can close it early; the relayed client stays open to the end.
  auto viaDirect = std::make_unique<Client>(directPort);
  Client viaRelay(relayPort);
  ASSERT_EQ(viaDirect->roundTrip("direct"), "direct") << direct->err();
  ASSERT_EQ(viaRelay.roundTrip("relay"), "relay") << relay->err();
  if (c.directJustEnded) viaDirect.reset();

  // All three processes run in every case, but just this one gets the signal, so the others show
  // what its end does to them.
  ChildProcess& stopped = runtime == "serve" ? *serve : runtime == "direct" ? *direct : *relay;
  stopped.signal(c.signal);
  auto r = stopped.wait(std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("direct connection failed"), std::string::npos) << r.err;
  // Stopping the relay-mode `connect` does not touch the direct connection, so nothing is checked
  // for it then. A client that was already reset is skipped too.
  if (viaDirect && runtime != "relay") {
    EXPECT_TRUE(viaDirect->closedByPeer());
  }
  // In the same way, the relayed connection does not depend on the direct-mode `connect`.
  if (runtime != "direct") {
    EXPECT_TRUE(viaRelay.closedByPeer());
  }
  json::array closes;
  EXPECT_TRUE(eventually([&] {
    auto parsed = parseJSON(dev.testRequest("GET", "/_test/closes"));
    if (parsed) closes = parsed->as_array();
    return !closes.empty();
  }));
  // One entry, because the other two runtimes still hold their channels open. Code 1000 is the
  // normal closure of the WebSocket protocol; a connection that was merely cut would not deliver
  // it.
  ASSERT_EQ(closes.size(), 1u) << serialize(closes);
  EXPECT_EQ(closes.at(0).at("code").as_int64(), 1000);
}

// The last argument turns the name of each case into the test's suffix, such as
// ".../ServeInterrupted". GoogleTest requires these names to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    EachRuntimeAndSignal, PrivateStop,
    ::testing::Values(StopCase{"ServeInterrupted", "serve", SIGINT}, StopCase{"ServeTerminated", "serve", SIGTERM},
                      StopCase{"DirectConnectInterrupted", "direct", SIGINT},
                      StopCase{"DirectConnectTerminated", "direct", SIGTERM},
                      StopCase{"DirectConnectInterruptedAsItsConnectionEnds", "direct", SIGINT, true},
                      StopCase{"RelayConnectInterrupted", "relay", SIGINT},
                      StopCase{"RelayConnectTerminated", "relay", SIGTERM}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(PrivateE2E, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"serve", "--service", "ssh"}, "--local-port must be between 1 and 65535"},
      {{"serve", "--local-port", "70000"}, "--local-port must be between 1 and 65535"},
      {{"serve"}, "serve requires services in halvern.yaml or --service/--local-port"},
      {{"serve", "--local-port", "22", "--meter", "loud"}, "meter must be auto, plain, or off"},
      {{"connect", "x", "--connection-mode", "Relay"}, "--connection-mode must be auto, direct, or relay"},
      {{"connect", "x"}, "no private services are online for this token"},
      {{"connect", "x", "--log-format", "yaml"},
       R"(invalid value "yaml" for flag -log-format: must be one of "text", "json")"},
      {{"serve", "--log-format", "JSON"},
       R"(invalid value "JSON" for flag -log-format: must be one of "text", "json")"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    auto r = p->wait();
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << " " << c.error;
    // The whole of standard error is compared, so a second line or a usage text after the message
    // would fail too.
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.args[0];
  }
}

}  // namespace
}  // namespace halvern::testing
