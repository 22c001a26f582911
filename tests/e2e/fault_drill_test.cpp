// Fault drills on a real network path: the stand-in server in one namespace,
// `http`, `tcp`, `serve` and `connect` in another, joined by a veth pair.
// The path goes dark (a drop rule: no FIN, no RST), the server is killed and
// started again, or the server stops reading. Every runtime must notice
// within the channel's silence bound, come back once the server can be
// reached, carry bytes intact again, and keep its descriptors and memory
// flat. Each drill prints how long every runtime took to notice. `serve`
// runs as under a service manager: its watchdog pings stop while its channel
// is lost and come back with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/netns.hpp"
#include "support/notify_receiver.hpp"
#include "support/process.hpp"
#include "tunnel_fixture.hpp"

namespace halvern::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServerIP = "10.77.0.1";
constexpr const char* kServerAPI = "http://10.77.0.1:18080";
constexpr int kConnectPort = 10023;
// The silence bound is 45 s and is checked every 5 s; the rest is slack.
constexpr auto kNoticeDeadline = std::chrono::seconds(90);
// A redial may sit in a TCP connect whose SYNs were dropped (their backoff
// reaches 32 s) before the reconnect waits (at most 16 s) begin.
constexpr auto kRecoverDeadline = std::chrono::seconds(150);

// One connection through `connect`: sends n bytes from a thread, reads the
// echo, and says whether it came back whole.
constexpr const char* kRoundTrip = R"PY(
import random, socket, sys, threading
port, n = int(sys.argv[1]), int(sys.argv[2])
data = random.Random(5).randbytes(n)
try:
    c = socket.create_connection(("127.0.0.1", port), timeout=30)
    threading.Thread(target=c.sendall, args=(data,), daemon=True).start()
    got = bytearray()
    while len(got) < n:
        d = c.recv(65536)
        if not d: break
        got += d
    print("intact" if got == data else "cut at %d" % len(got), flush=True)
except OSError as e:
    print("failed:", e, flush=True)
)PY";

// An echo service that says when each connection opens and when it closes.
constexpr const char* kTellingEcho = R"PY(
import socket, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c):
    print("open", flush=True)
    while True:
        try:
            d = c.recv(65536)
        except OSError:
            break
        if not d: break
        c.sendall(d)
    c.close()
    print("closed", flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// One connection through `connect` that carries a greeting, then stays
// open and says when the other end closes it.
constexpr const char* kHeldClient = R"PY(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
c.sendall(b"hello")
got = b""
while len(got) < 5:
    d = c.recv(5 - len(got))
    if not d: break
    got += d
print("open" if got == b"hello" else "refused", flush=True)
c.settimeout(None)
try:
    while c.recv(65536): pass
except OSError:
    pass
print("ended", flush=True)
)PY";

int openDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

long residentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

template <class Pred>
bool waitUntil(Clock::duration deadline, Pred pred) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

struct Runtime {
  std::string name;
  std::string lostLine;  // what its standard error says when the channel is lost
  std::unique_ptr<ChildProcess> process;
  int descriptors = 0;
  long rssKB = 0;
};

// The two namespaces, the server, a local echo service and the four runtimes.
class DrillLink {
 public:
  DrillLink() {
    server_ = lab_.add("s");
    client_ = lab_.add("c");
    ok_ = lab_.sh("ip -n " + server_ + " link add srv0 type veth peer name cli0 netns " + client_ + "\n" + "ip -n " +
                  server_ + " addr add 10.77.0.1/24 dev srv0\n" +             //
                  "ip -n " + server_ + " link set srv0 up\n" +                //
                  "ip -n " + client_ + " addr add 10.77.0.2/24 dev cli0\n" +  //
                  "ip -n " + client_ + " link set cli0 up\n");
  }
  bool ok() const { return ok_; }

  void startServer() {
    dev_ = std::make_unique<DevServer>(
        std::vector<std::string>{"--listen", std::string(kServerIP) + ":18080", "--stun-listen",
                                 std::string(kServerIP) + ":3478", "--stun-server", std::string(kServerIP) + ":3478"},
        server_);
  }
  DevServer& server() { return *dev_; }

  // Starts everything; true once every runtime is up and a stream through
  // `connect` and `serve` came back whole.
  bool start() {
    startServer();
    echo_ = std::make_unique<ChildProcess>(NetnsLab::inside(client_, {"/usr/bin/python3", "-c", kTCPService, "echo"}),
                                           Env{});
    std::string echoPort = firstLine(*echo_);
    auto run = [&](std::string name, std::string lostLine, std::vector<std::string> args) {
      args.insert(args.begin(), halvernBinary());
      args.insert(args.end(), {"--server", kServerAPI, "--token", "tok"});
      Env env = isolatedEnv(home_);
      env["NO_COLOR"] = "1";
      if (name == "serve") {
        // A socket path, not an abstract name: those stay in their namespace.
        env["NOTIFY_SOCKET"] = notify_.address();
        env["WATCHDOG_USEC"] = "1000000";
      }
      runtimes_.push_back({name, lostLine, std::make_unique<ChildProcess>(NetnsLab::inside(client_, args), env)});
    };
    run("http", "connection lost: ", {"http", "1", "--subdomain", "drill"});
    run("tcp", "connection lost: ", {"tcp", "18022"});
    run("serve", "private control connection lost: ",
        {"serve", "--service", "echo", "--local-port", echoPort, "--machine-id", "m-drill", "--machine-name", "drill",
         "--meter", "plain"});
    // `connect` needs the service online.
    if (!waitUntil(std::chrono::seconds(60), [&] { return servicesOnline() == 1; })) {
      ADD_FAILURE() << "serve did not register: " << runtime("serve").process->err();
      return false;
    }
    run("connect", "private control connection lost: ",
        {"connect", "echo", "--listen", "127.0.0.1:" + std::to_string(kConnectPort), "--connection-mode", "relay",
         "--meter", "off"});
    bool up = waitForwarding(1) && runtime("serve").process->waitForOutput([](const std::string& out) {
      return out.find("serving 1 private service(s)") != std::string::npos;
    }) && runtime("connect").process->waitForOutput([](const std::string& out) {
      return out.find("listening on ") != std::string::npos;
    });
    if (!up) {
      for (auto& r : runtimes_) ADD_FAILURE() << r.name << " did not start: " << r.process->out() << r.process->err();
      return false;
    }
    return relayCarries(std::chrono::seconds(60));
  }

  Runtime& runtime(const std::string& name) {
    for (auto& r : runtimes_) {
      if (r.name == name) return r;
    }
    throw std::out_of_range(name);
  }

  // Both public runtimes have printed their forwarding line `count` times.
  bool waitForwarding(size_t count) {
    for (const char* name : {"http", "tcp"}) {
      bool ok = runtime(name).process->waitForOutput(
          [count](const std::string& out) { return countOf(out, "forwarding ") >= count; }, kRecoverDeadline);
      if (!ok) return false;
    }
    return true;
  }

  // A 1 MiB stream through `connect` → relay → `serve` → echo comes back
  // whole within the deadline (the hosting side may still be registering).
  bool relayCarries(Clock::duration deadline) {
    std::string last;
    bool ok = waitUntil(deadline, [&] {
      auto r = runProcess(NetnsLab::inside(client_, {"/usr/bin/python3", "-c", kRoundTrip, std::to_string(kConnectPort),
                                                     std::to_string(1 << 20)}),
                          Env{}, "", std::chrono::seconds(60));
      last = r.out + r.err;
      return last == "intact\n";
    });
    if (!ok) ADD_FAILURE() << "relay stream: " << last;
    return ok;
  }

  size_t servicesOnline() { return NetnsLab::servicesOnline(server_, std::string(kServerAPI)); }

  // No watchdog ping from `serve` for six of its half-intervals, from now.
  void expectWatchdogStarved(const std::string& drill) {
    while (notify_.next(std::chrono::milliseconds(0))) {
    }  // sent before the loss was noticed
    auto quietUntil = Clock::now() + std::chrono::seconds(3);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now());
      if (left.count() <= 0) break;
      auto m = notify_.next(left);
      if (!m) break;
      EXPECT_NE(*m, "WATCHDOG=1") << drill << ": a watchdog ping while the channel is lost";
    }
  }
  bool watchdogResumed() { return notify_.waitFor("WATCHDOG=1", std::chrono::seconds(60)); }

  void recordUsage() {
    for (auto& r : runtimes_) {
      r.descriptors = openDescriptors(r.process->pid());
      r.rssKB = residentKB(r.process->pid());
    }
  }

  // Every runtime says its channel is lost; prints each one's time from
  // `since` and fails for a runtime that stays silent past the deadline.
  void expectNoticed(const std::string& drill, Clock::time_point since, const std::vector<size_t>& marks) {
    std::vector<bool> seen(runtimes_.size(), false);
    std::vector<double> seconds(runtimes_.size(), 0);
    waitUntil(kNoticeDeadline, [&] {
      bool all = true;
      for (size_t i = 0; i < runtimes_.size(); ++i) {
        if (!seen[i] && runtimes_[i].process->err().find(runtimes_[i].lostLine, marks[i]) != std::string::npos) {
          seen[i] = true;
          seconds[i] = std::chrono::duration<double>(Clock::now() - since).count();
        }
        all = all && seen[i];
      }
      return all;
    });
    for (size_t i = 0; i < runtimes_.size(); ++i) {
      EXPECT_TRUE(seen[i]) << drill << ": " << runtimes_[i].name << " never noticed: " << runtimes_[i].process->err();
      if (seen[i])
        std::printf("[drill] %s: %s noticed after %.1f s\n", drill.c_str(), runtimes_[i].name.c_str(), seconds[i]);
    }
  }

  std::vector<size_t> stderrMarks() {
    std::vector<size_t> marks;
    for (auto& r : runtimes_) marks.push_back(r.process->err().size());
    return marks;
  }

  // After the drill: every runtime still runs, holds no more descriptors than
  // before (a couple of transient sockets allowed), and has not grown.
  void expectFlat(const std::string& drill) {
    for (auto& r : runtimes_) {
      ASSERT_EQ(::kill(r.process->pid(), 0), 0) << drill << ": " << r.name << " ended: " << r.process->err();
      int fds = openDescriptors(r.process->pid());
      long rss = residentKB(r.process->pid());
      std::printf("[drill] %s: %s descriptors %d -> %d, resident %ld -> %ld KiB\n", drill.c_str(), r.name.c_str(),
                  r.descriptors, fds, r.rssKB, rss);
      EXPECT_LE(fds, r.descriptors + 2) << drill << ": " << r.name;
      EXPECT_LE(rss, r.rssKB + 16 * 1024) << drill << ": " << r.name;
    }
  }

  // Ends every runtime with SIGINT: each must exit cleanly.
  void stopAll() {
    for (auto& r : runtimes_) r.process->signal(SIGINT);
    for (auto& r : runtimes_) {
      auto result = r.process->wait(std::chrono::seconds(30));
      EXPECT_EQ(result.exitCode, 0) << r.name << ": " << result.err;
    }
  }

  // Drops every packet between the runtimes and the server, both ways.
  bool blackHole() {
    return lab_.sh("ip netns exec " + client_ +
                   " nft 'add table inet drill; "
                   "add chain inet drill out { type filter hook output priority 0; }; "
                   "add rule inet drill out ip daddr 10.77.0.1 drop; "
                   "add chain inet drill in { type filter hook input priority 0; }; "
                   "add rule inet drill in ip saddr 10.77.0.1 drop'");
  }
  bool restorePath() { return lab_.sh("ip netns exec " + client_ + " nft delete table inet drill"); }

  void stopServerNow() {
    dev_->process().signal(SIGKILL);
    dev_->process().wait();
    dev_.reset();
  }

 private:
  // Declared first: removed last, after every process in it has gone.
  NetnsLab lab_;
  bool ok_ = false;
  std::string server_, client_;
  TempDir home_;
  NotifyReceiver notify_{home_.path() + "/notify.sock"};
  std::unique_ptr<DevServer> dev_;
  std::unique_ptr<ChildProcess> echo_;
  std::vector<Runtime> runtimes_;
};

class FaultDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable()) GTEST_SKIP() << "fault drills skipped: " << *why;
    link = std::make_unique<DrillLink>();
    ASSERT_TRUE(link->ok());
    ASSERT_TRUE(link->start());
    link->recordUsage();
  }

  // After the fault has been lifted: back, carrying bytes, flat, clean exit.
  void expectRecovered(const std::string& drill, size_t forwardings) {
    EXPECT_TRUE(link->waitForwarding(forwardings))
        << drill << ": " << link->runtime("http").process->err() << link->runtime("tcp").process->err();
    EXPECT_TRUE(link->relayCarries(kRecoverDeadline))
        << drill << ": " << link->runtime("connect").process->err() << link->runtime("serve").process->err();
    EXPECT_TRUE(link->watchdogResumed()) << drill << ": " << link->runtime("serve").process->err();
    link->expectFlat(drill);
    link->stopAll();
  }

  std::unique_ptr<DrillLink> link;
};

TEST_F(FaultDrill, ABlackHoledPathIsNoticedWithinTheSilenceBoundAndEveryRuntimeComesBack) {
  auto marks = link->stderrMarks();
  ASSERT_TRUE(link->blackHole());
  auto since = Clock::now();
  link->expectNoticed("black hole", since, marks);
  link->expectWatchdogStarved("black hole");
  ASSERT_TRUE(link->restorePath());
  expectRecovered("black hole", 2);
}

TEST_F(FaultDrill, AKilledServerIsNoticedAtOnceAndEveryRuntimeComesBackWhenItReturns) {
  auto marks = link->stderrMarks();
  auto since = Clock::now();
  link->stopServerNow();
  link->expectNoticed("killed server", since, marks);
  link->startServer();
  expectRecovered("killed server", 2);
}

TEST_F(FaultDrill, AStalledServerIsNoticedWithinTheSilenceBoundAndNothingHangs) {
  auto marks = link->stderrMarks();
  pid_t server = link->server().process().pid();
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  auto since = Clock::now();
  link->expectNoticed("stalled server", since, marks);
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  expectRecovered("stalled server", 2);
}

// Only the connecting side's path goes dark: `serve` and its service in one
// namespace keep their channel, `connect` in another loses its own, ends
// its local connections and comes back with its session resumed. The
// hosting side keeps relayed streams over a resumed session, so it must
// hear from `connect` which of them ended, and close their local ends.
class FaultDrillConnectingSide : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable()) GTEST_SKIP() << "fault drills skipped: " << *why;
    server_ = lab_.add("s");
    host_ = lab_.add("h");
    client_ = lab_.add("k");
    // The connecting side reaches the server's one address through a link of its own.
    ASSERT_TRUE(lab_.sh("ip -n " + server_ + " link add srv0 type veth peer name hst0 netns " + host_ + "\n" +
                        "ip -n " + server_ + " link add srv1 type veth peer name cli0 netns " + client_ + "\n" +
                        "ip -n " + server_ + " addr add 10.77.0.1/24 dev srv0\n" +  //
                        "ip -n " + server_ + " addr add 10.78.0.1/24 dev srv1\n" +  //
                        "ip -n " + server_ + " link set srv0 up\n" +                //
                        "ip -n " + server_ + " link set srv1 up\n" +                //
                        "ip -n " + host_ + " addr add 10.77.0.2/24 dev hst0\n" +    //
                        "ip -n " + host_ + " link set hst0 up\n" +                  //
                        "ip -n " + client_ + " addr add 10.78.0.2/24 dev cli0\n" +  //
                        "ip -n " + client_ + " link set cli0 up\n" +                //
                        "ip -n " + client_ + " route add 10.77.0.1/32 via 10.78.0.1\n"));
    dev_ =
        std::make_unique<DevServer>(std::vector<std::string>{"--listen", std::string(kServerIP) + ":18080"}, server_);
    echo_ = std::make_unique<ChildProcess>(NetnsLab::inside(host_, {"/usr/bin/python3", "-c", kTellingEcho}), Env{});
    std::string echoPort = firstLine(*echo_);
    serve_ = run(host_, {"serve", "--service", "echo", "--local-port", echoPort, "--machine-id", "m-drill",
                         "--machine-name", "drill", "--meter", "plain"});
    ASSERT_TRUE(waitUntil(std::chrono::seconds(60), [&] {
      return NetnsLab::servicesOnline(host_, std::string(kServerAPI)) == 1;
    })) << serve_->err();
    connect_ = run(client_, {"connect", "echo", "--listen", "127.0.0.1:" + std::to_string(kConnectPort),
                             "--connection-mode", "relay", "--meter", "off"});
    ASSERT_TRUE(connect_->waitForOutput([](const std::string& out) {
      return out.find("listening on ") != std::string::npos;
    })) << connect_->err();
  }

  std::unique_ptr<ChildProcess> run(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), halvernBinary());
    args.insert(args.end(), {"--server", kServerAPI, "--token", "tok"});
    Env env = isolatedEnv(home_);
    env["NO_COLOR"] = "1";
    return std::make_unique<ChildProcess>(NetnsLab::inside(ns, args), env);
  }

  // "active_relay" of serve's status file; -1 while it cannot be read.
  std::int64_t activeRelay() {
    auto text = readWholeFile(home_.path() + "/config/Halvern/status/private-serve.json");
    if (!text) return -1;
    auto parsed = parseJSON(*text);
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains("active_relay")) return -1;
    return parsed->at("active_relay").to_number<std::int64_t>();
  }

  bool blackHoleConnectingSide() {
    return lab_.sh("ip netns exec " + client_ +
                   " nft 'add table inet drill; "
                   "add chain inet drill out { type filter hook output priority 0; }; "
                   "add rule inet drill out ip daddr 10.77.0.1 drop; "
                   "add chain inet drill in { type filter hook input priority 0; }; "
                   "add rule inet drill in ip saddr 10.77.0.1 drop'");
  }
  bool restorePath() { return lab_.sh("ip netns exec " + client_ + " nft delete table inet drill"); }

  // Declared first: removed last, after every process in it has gone.
  NetnsLab lab_;
  std::string server_, host_, client_;
  TempDir home_;
  std::unique_ptr<DevServer> dev_;
  std::unique_ptr<ChildProcess> echo_, serve_, connect_;
};

TEST_F(FaultDrillConnectingSide, ServeClosesTheLocalEndsOfRelayedStreamsThatConnectEndedWhileItsPathWasDark) {
  ChildProcess held(NetnsLab::inside(client_, {"/usr/bin/python3", "-c", kHeldClient, std::to_string(kConnectPort)}),
                    Env{});
  ASSERT_TRUE(held.waitForOutput([](const std::string& out) { return out == "open\n"; }, std::chrono::seconds(60)))
      << held.out() << connect_->err();
  ASSERT_TRUE(waitUntil(std::chrono::seconds(30), [&] { return activeRelay() == 1; })) << activeRelay();

  size_t mark = connect_->err().size();
  ASSERT_TRUE(blackHoleConnectingSide());
  EXPECT_TRUE(connect_->waitForStderr(
      [&](const std::string& err) { return err.find("private control connection lost: ", mark) != std::string::npos; },
      kNoticeDeadline))
      << connect_->err();
  EXPECT_TRUE(held.waitForOutput([](const std::string& out) { return out.find("ended\n") != std::string::npos; }))
      << held.out();
  // The hosting side has heard nothing yet: its channel is fine, the stream is still open there.
  EXPECT_EQ(activeRelay(), 1);
  ASSERT_TRUE(restorePath());

  EXPECT_TRUE(echo_->waitForOutput([](const std::string& out) { return out.find("closed\n") != std::string::npos; },
                                   kRecoverDeadline))
      << "serve kept its local connection: " << connect_->err() << serve_->err();
  EXPECT_TRUE(waitUntil(std::chrono::seconds(30), [&] { return activeRelay() == 0; })) << activeRelay();
  EXPECT_EQ(serve_->err().find("private control connection lost: "), std::string::npos) << serve_->err();

  for (auto* p : {connect_.get(), serve_.get()}) p->signal(SIGINT);
  for (auto* p : {connect_.get(), serve_.get()}) {
    auto result = p->wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exitCode, 0) << result.err;
  }
}

}  // namespace
}  // namespace halvern::testing
