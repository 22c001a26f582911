// Direct connections through real NATs: an "internet" namespace with the
// stand-in server and its two STUN responders (one on each of its links, so
// that each side can tell how its NAT maps it), and two homes, each behind a router
// namespace of its own (no NAT, a port-preserving masquerade, or a symmetric
// one that takes a new port for every destination; any of them may also map
// ports through miniupnpd), or both behind one router. `serve` runs in one
// home, `connect` in the other, and a transfer goes through `connect` both
// ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "api/http_client.hpp"
#include "core/json.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace halvern::testing {
namespace {

namespace json = boost::json;

enum class Nat { none, cone, symmetric };

const char* natName(Nat nat) {
  switch (nat) {
    case Nat::none:
      return "none";
    case Nat::cone:
      return "eim";
    case Nat::symmetric:
      return "edm";
  }
  return "?";
}

// How each side should see its own NAT's mapping.
const char* mappingOf(Nat nat) {
  switch (nat) {
    case Nat::none:
      return "none";
    case Nat::cone:
      return "endpoint-independent";
    case Nat::symmetric:
      return "endpoint-dependent";
  }
  return "?";
}

// The hosting side's service: reads the upload (its size is known), tells
// when its first byte came (Unix seconds) and whether it was the expected
// pattern, then sends the download and closes at once.
constexpr const char* kService = R"PY(
import hashlib, random, socket, sys, threading, time
up, down = int(sys.argv[1]), int(sys.argv[2])
want = hashlib.sha256(random.Random(8).randbytes(up)).hexdigest()
data = random.Random(7).randbytes(down)
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c):
    h = hashlib.sha256(); n = 0
    while n < up:
        d = c.recv(min(1 << 16, up - n))
        if not d: break
        if n == 0: print("first byte", repr(time.time()), flush=True)
        h.update(d); n += len(d)
    print("upload", n, "intact" if h.hexdigest() == want else "corrupted", flush=True)
    c.sendall(data)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// The connecting side's program: tells when `connect` took its connection
// (Unix seconds), uploads, ends its sending side when asked to (the relay
// has no half-close: it ends the whole stream), reads the download to its
// end.
constexpr const char* kClient = R"PY(
import hashlib, random, socket, sys, time
port, up, down, halfclose = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
c = socket.create_connection(("127.0.0.1", port))
print("connected", repr(time.time()), flush=True)
c.sendall(random.Random(8).randbytes(up))
if halfclose: c.shutdown(socket.SHUT_WR)
h = hashlib.sha256(); n = 0
while True:
    d = c.recv(1 << 16)
    if not d: break
    h.update(d); n += len(d)
ok = h.hexdigest() == hashlib.sha256(random.Random(7).randbytes(down)).hexdigest()
print("download", n, "intact" if ok else "corrupted", flush=True)
)PY";

// The hosting side's service for a quiet connection: answers the client's
// first line at once, then stays quiet for argv[1] seconds, speaks first
// after them and reports what the client answers.
constexpr const char* kQuietService = R"PY(
import socket, sys, time
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(4)
print(srv.getsockname()[1], flush=True)
c, _ = srv.accept()
f = c.makefile("rb")
print("first", f.readline().decode().strip(), flush=True)
c.sendall(b"ready\n")
time.sleep(float(sys.argv[1]))
c.sendall(b"after the quiet\n")
print("then", f.readline().decode().strip(), flush=True)
c.sendall(b"bye\n")
c.close()
)PY";

// Its client: prints each line the service sends, and answers only once the
// service has spoken after the quiet.
constexpr const char* kQuietClient = R"PY(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.settimeout(float(sys.argv[2]))
f = c.makefile("rb")
c.sendall(b"hello\n")
print(f.readline().decode().strip(), flush=True)
print(f.readline().decode().strip(), flush=True)
c.sendall(b"still here\n")
print(f.readline().decode().strip(), flush=True)
)PY";

// A router's port mapping: none, miniupnpd with all three protocols, or
// with UPnP IGD alone (PCP and NAT-PMP then find nobody on their port).
enum class Mapper { none, all, igdOnly };

struct NatSide {
  Nat nat;
  Mapper mapper = Mapper::none;
};

std::string sideName(NatSide side) {
  std::string name = natName(side.nat);
  if (side.mapper == Mapper::all) name += "+map";
  if (side.mapper == Mapper::igdOnly) name += "+igd";
  return name;
}

// The hosting side's service for the drills: by the first line, an echo of
// lines, or a checksummed upload followed by a download.
constexpr const char* kDrillService = R"PY(
import hashlib, random, socket, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c):
    f = c.makefile("rb")
    words = f.readline().split()
    if words and words[0] == b"echo":
        for line in f:
            c.sendall(line)
    elif len(words) == 4:
        up, down, seed = int(words[1]), int(words[2]), int(words[3])
        got = f.read(up)
        ok = got == random.Random(seed).randbytes(up)
        print("upload", len(got), "intact" if ok else "corrupted", flush=True)
        c.sendall(random.Random(seed + 1).randbytes(down))
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Uploads, then reads the download to its end and checks it.
constexpr const char* kDrillTransfer = R"PY(
import hashlib, random, socket, sys
port, up, down, seed = map(int, sys.argv[1:5])
c = socket.create_connection(("127.0.0.1", port))
c.sendall(b"transfer %d %d %d\n" % (up, down, seed) + random.Random(seed).randbytes(up))
h = hashlib.sha256(); n = 0
while True:
    d = c.recv(1 << 16)
    if not d: break
    h.update(d); n += len(d)
ok = h.hexdigest() == hashlib.sha256(random.Random(seed + 1).randbytes(down)).hexdigest()
print("download", n, "intact" if ok else "corrupted", flush=True)
)PY";

// An interactive session: one echo, then quiet until SIGUSR1, then a burst
// of lines that must all come back.
constexpr const char* kDrillEcho = R"PY(
import signal, socket, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.settimeout(120)
f = c.makefile("rb")
c.sendall(b"echo\nhello\n")
if f.readline() != b"hello\n": sys.exit("no first echo")
print("idle", flush=True)
signal.sigwait({signal.SIGUSR1})
lines = [b"line %d %s\n" % (i, b"x" * (i % 200)) for i in range(2000)]
c.sendall(b"".join(lines))
back = [f.readline() for _ in lines]
print("echo", "intact" if back == lines else "corrupted", flush=True)
)PY";

constexpr int kListenPort = 10022;

// What the drills change on the connecting side under live connections.
enum class ConnectingChange { flushedNat, newPorts, newAddress };
// Noticing a move takes up to one NAT keep-alive (15 s); a connection then
// has 20 s to be heard from before it is taken for lost.
constexpr auto kMovedConnectionWait = std::chrono::seconds(90);

// The namespaces and the processes of one scenario.
class NatLab {
 public:
  NatLab(Nat hosting, Nat connecting, bool dropUDP) : NatLab(NatSide{hosting}, NatSide{connecting}, dropUDP) {}

  // Each router with the port mapping its side names (miniupnpd);
  // portMapperProblem() tells whether it could.
  NatLab(NatSide hosting, NatSide connecting, bool dropUDP) {
    inet_ = lab_.add("i");
    ok_ = lab_.sh("ip netns exec " + inet_ + " sysctl -qw net.ipv4.ip_forward=1") &&
          side(1, hosting.nat, routerA_, homeA_) && side(2, connecting.nat, routerB_, homeB_);
    if (ok_ && hosting.mapper != Mapper::none) preparePortMapper(0, routerA_, hosting.mapper);
    if (ok_ && connecting.mapper != Mapper::none) preparePortMapper(1, routerB_, connecting.mapper);
    // Everything but STUN to the server itself: the path between the homes.
    if (ok_ && dropUDP) {
      ok_ =
          lab_.sh("ip netns exec " + inet_ +
                  " nft 'add table inet block; add chain inet block udpdrop { type filter hook forward priority 0; }; "
                  "add rule inet block udpdrop meta l4proto udp drop'");
    }
  }
  // Both homes on one LAN behind one router with NAT `shared`, as two
  // machines of one office are: the connecting home is a second port of the
  // hosting router's LAN.
  struct OneRouter {};
  NatLab(Nat shared, OneRouter) {
    inet_ = lab_.add("i");
    ok_ = lab_.sh("ip netns exec " + inet_ + " sysctl -qw net.ipv4.ip_forward=1") &&
          side(1, shared, routerA_, homeA_) && joinHostingLAN();
  }
  bool ok() const { return ok_; }
  // Empty when the routers that should map ports can, else why not.
  const std::string& portMapperProblem() const { return portMapperProblem_; }

  // Both routers forget a UDP mapping after `seconds` without a packet, as
  // many home routers do (Linux keeps a replied UDP flow for 120 s). Set up
  // before any flow starts: the policy applies to new mappings.
  bool expireUDPMappingsAfter(int seconds) {
    std::ostringstream s;
    for (const std::string* router : {&routerA_, &routerB_}) {
      s << "ip netns exec " << *router << " nft 'add table ip mappings; "
        << "add ct timeout ip mappings short { protocol udp; l3proto ip; policy = { unreplied: " << seconds
        << ", replied: " << seconds << " }; }; "
        << "add chain ip mappings pre { type filter hook prerouting priority filter; }; "
        << "add rule ip mappings pre meta l4proto udp ct timeout set \"short\"'\n";
    }
    return lab_.sh(s.str());
  }

  // The server, the file service and `serve`; true once the service is online.
  bool startHosting(uint64_t up, uint64_t down) {
    return startHostingScript(kService, {std::to_string(up), std::to_string(down)});
  }

  // The server, `python3 -c script args...` as the service (it prints its
  // port first) and `serve`; true once the service is online.
  bool startHostingScript(const char* script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    service_ = std::make_unique<ChildProcess>(NetnsLab::inside(homeA_, argv), Env{});
    if (!service_->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; })) {
      return false;
    }
    return startServe(std::stoi(service_->out()));
  }

  // The quiet client in home B through `connect`: what it printed.
  ProcessResult quietClient(std::chrono::seconds readTimeout) {
    return runProcess(NetnsLab::inside(homeB_, {"/usr/bin/python3", "-c", kQuietClient, std::to_string(kListenPort),
                                                std::to_string(readTimeout.count())}),
                      Env{}, "", readTimeout + std::chrono::seconds(60));
  }

  // An sshd in home A as the service, with a key for the client in home B.
  bool startSSHHosting() {
    std::string d = sshDir_.path();
    if (!lab_.sh("mkdir -p /run/sshd\n"
                 "ssh-keygen -q -t ed25519 -N '' -f " +
                 d +
                 "/host\n"
                 "ssh-keygen -q -t ed25519 -N '' -f " +
                 d +
                 "/user\n"
                 "cp " +
                 d + "/user.pub " + d +
                 "/authorized_keys\n"
                 "printf 'ListenAddress 127.0.0.1\\nPort 2222\\nHostKey " +
                 d + "/host\\nAuthorizedKeysFile " + d +
                 "/authorized_keys\\nPasswordAuthentication no\\nUsePAM no\\nStrictModes no\\nPidFile " + d +
                 "/sshd.pid\\nPermitRootLogin yes\\n' >" + d + "/sshd_config\n")) {
      return false;
    }
    service_ = std::make_unique<ChildProcess>(
        NetnsLab::inside(homeA_, {"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}), Env{});
    return startServe(2222);
  }

  // An ssh command run in home B through `connect`; what it printed.
  ProcessResult ssh(const std::string& command, const std::string& input) {
    return runProcess(NetnsLab::inside(homeB_, {"/usr/bin/ssh", "-o", "StrictHostKeyChecking=no", "-o",
                                                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i",
                                                sshDir_.path() + "/user", "-p", std::to_string(kListenPort),
                                                "root@127.0.0.1", command}),
                      Env{{"PATH", "/usr/bin:/bin"}, {"HOME", sshDir_.path()}}, input, std::chrono::seconds(120));
  }

  // The stand-in server and the routers' miniupnpd (which need its STUN);
  // false when one of them did not start.
  bool startServer() {
    dev_ = std::make_unique<DevServer>(
        std::vector<std::string>{"--listen", "198.18.1.1:0", "--stun-listen", "198.18.1.1:3478", "--stun-listen",
                                 "198.18.2.1:3478", "--stun-server", "198.18.1.1:3478", "--stun-server",
                                 "198.18.2.1:3478", "--token", "tok"},
        inet_);
    for (int i = 0; i < 2; ++i) {
      if (portMapper_[i] != Mapper::none && !runPortMapper(i)) {
        portMapperProblem_ = "miniupnpd did not start: " + miniupnpd_[i]->err();
        return false;
      }
    }
    return true;
  }

  bool startServe(int port) {
    if (!startServer()) return false;
    serve_ = std::make_unique<ChildProcess>(
        NetnsLab::inside(homeA_, {halvernBinary(), "serve", "--service", "files", "--local-port", std::to_string(port),
                                  "--machine-id", "m-a", "--machine-name", "home-a", "--meter", "plain", "--server",
                                  dev_->apiURL(), "--token", "tok"}),
        hostingEnv());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (servicesOnline() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "serve did not register: " << serve_->err();
    return false;
  }

  std::unique_ptr<ChildProcess> startConnect(const std::string& mode) {
    auto p = std::make_unique<ChildProcess>(
        NetnsLab::inside(homeB_,
                         {halvernBinary(), "connect", "files", "--listen", "127.0.0.1:" + std::to_string(kListenPort),
                          "--connection-mode", mode, "--meter", "off", "--server", dev_->apiURL(), "--token", "tok"}),
        sideEnv(1, homeDirB_));
    EXPECT_TRUE(p->waitForOutput([](const std::string& out) { return out.find("listening on ") != std::string::npos; }))
        << p->err();
    return p;
  }

  // One connection through `connect`: what the program in home B saw after
  // `connect` took it, and when that was (Unix seconds; 0 when it was not).
  struct Transfer {
    std::string seen;
    double connectedAt = 0;
  };
  Transfer timedTransfer(uint64_t up, uint64_t down, bool halfClose = false) {
    auto r = runProcess(NetnsLab::inside(homeB_, {"/usr/bin/python3", "-c", kClient, std::to_string(kListenPort),
                                                  std::to_string(up), std::to_string(down), halfClose ? "1" : "0"}),
                        Env{}, "", std::chrono::seconds(120));
    Transfer t{r.out + r.err};
    if (t.seen.starts_with("connected ")) {
      size_t end = t.seen.find('\n');
      t.connectedAt = std::stod(t.seen.substr(10, end - 10));
      t.seen.erase(0, end == std::string::npos ? end : end + 1);
    }
    return t;
  }
  std::string transfer(uint64_t up, uint64_t down, bool halfClose = false) {
    return timedTransfer(up, down, halfClose).seen;
  }

  // `tries` connections through `connect` one after another, each checked
  // intact and waited for until `connect` reports how it ended (a direct one
  // once its QUIC connection is gone). Returns each one's set-up time in ms,
  // as the benchmark measures it: from the client's connect to the first
  // byte at the service.
  std::vector<double> transferEach(ChildProcess& connect, int tries, uint64_t up, uint64_t down) {
    std::vector<double> setUps;
    for (int i = 0; i < tries; ++i) {
      size_t before = firstBytesAtService().size();
      auto t = timedTransfer(up, down);
      EXPECT_EQ(t.seen, "download " + std::to_string(down) + " intact\n") << "try " << i;
      EXPECT_TRUE(connect.waitForOutput([&](const std::string& out) {
        return countOf(out, " direct closed\n") + countOf(out, " using relay\n") >= size_t(i + 1);
      })) << connect.out()
          << connect.err() << serve().err();
      std::vector<double> firstBytes;
      bool arrived = service_->waitForOutput([&](const std::string&) {
        firstBytes = firstBytesAtService();
        return firstBytes.size() > before;
      });
      if (arrived && t.connectedAt > 0) setUps.push_back((firstBytes[before] - t.connectedAt) * 1000);
    }
    return setUps;
  }

  // The hosting router's ISP hands it another public address: the old one
  // and the masquerade's mappings go, a new masquerade takes the new one.
  bool moveHostingRouter() {
    return lab_.sh("ip -n " + routerA_ + " addr flush dev wan\n" + "ip -n " + routerA_ +
                   " addr add 198.18.1.3/24 dev wan\n" + "ip -n " + routerA_ +
                   " route replace default via 198.18.1.1\n" + "ip netns exec " + routerA_ +
                   " nft 'flush table ip nat; add rule ip nat post oifname \"wan\" masquerade'\n");
  }

  // A program in the connecting home, left running.
  std::unique_ptr<ChildProcess> startInConnectingHome(std::vector<std::string> argv) {
    return std::make_unique<ChildProcess>(NetnsLab::inside(homeB_, std::move(argv)), Env{});
  }

  // Changes the connecting side's network under its live connections, a
  // little differently in each round.
  bool changeConnectingSide(ConnectingChange change, int round) {
    std::string script;
    switch (change) {
      case ConnectingChange::flushedNat:
        // The router forgets its mappings, as one that reboots does.
        break;
      case ConnectingChange::newPorts: {
        // Its masquerade moves to another port range; the flush makes every
        // flow take a port from it.
        int low = 20000 + 2000 * round;
        script = "ip netns exec " + routerB_ + " nft 'flush chain ip nat post; add rule ip nat post oifname \"wan\" " +
                 "ip saddr 10.2.0.0/24 meta l4proto { tcp, udp } masquerade to :" + std::to_string(low) + "-" +
                 std::to_string(low + 1999) +
                 "; add rule ip nat post oifname \"wan\" ip saddr 10.2.0.0/24 masquerade'\n";
        break;
      }
      case ConnectingChange::newAddress:
        // The machine gets another address (its router keeps the old
        // address's mappings, as a DHCP renewal that hands out a new one
        // does).
        return lab_.sh("ip -n " + homeB_ + " addr flush dev eth0\nip -n " + homeB_ + " addr add 10.2.0." +
                       std::to_string(10 + round) + "/24 dev eth0\nip -n " + homeB_ +
                       " route replace default via 10.2.0.1\n");
    }
    return lab_.sh(script + "ip netns exec " + routerB_ + " conntrack -F 2>/dev/null\n");
  }

  // A connection through `connect` that sends nothing and waits for its end.
  std::unique_ptr<ChildProcess> holdConnection() {
    return std::make_unique<ChildProcess>(
        NetnsLab::inside(homeB_, {"/usr/bin/python3", "-c",
                                  "import socket; c = socket.create_connection(('127.0.0.1', " +
                                      std::to_string(kListenPort) + ")); print('open', flush=True); c.recv(1)"}),
        Env{});
  }

  // `halvern doctor` in home A, once startServer has run.
  ProcessResult doctor() {
    return runProcess(
        NetnsLab::inside(homeA_, {halvernBinary(), "doctor", "--server", dev_->apiURL(), "--token", "tok"}),
        hostingEnv(), "", std::chrono::seconds(60));
  }

  ChildProcess& service() { return *service_; }
  ChildProcess& serve() { return *serve_; }
  DevServer& dev() { return *dev_; }

  // `doctor` in home B, for the hosting side's service.
  ProcessResult doctorService(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{halvernBinary(), "doctor", "files", "--server", dev_->apiURL(), "--token", "tok"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Env env = isolatedEnv(homeDirB_);
    env["NO_COLOR"] = "1";
    // This toolchain's leak checker misreads the dynamic TLS of the QUIC
    // libraries, which are loaded at run time, when a process ends a moment
    // after using them ("Tracer caught signal 11" at exit). Without TLS as a
    // root it can only report more, never hide a leak.
    std::string lsan = env.count("LSAN_OPTIONS") ? env["LSAN_OPTIONS"] + ":" : "";
    env["LSAN_OPTIONS"] = lsan + "use_tls=0";
    return runProcess(NetnsLab::inside(homeB_, argv), env, "", std::chrono::seconds(120));
  }

  // Router B drops every UDP packet it would forward, STUN too.
  bool blockConnectingUDP() {
    return lab_.sh("ip netns exec " + routerB_ +
                   " nft 'add table inet block; add chain inet block udpdrop { type filter hook forward priority 0; }; "
                   "add rule inet block udpdrop meta l4proto udp drop'");
  }

 private:
  // Router i between the internet and home i.
  bool side(int i, Nat nat, std::string& router, std::string& home) {
    router = lab_.add("r" + std::to_string(i));
    home = lab_.add("h" + std::to_string(i));
    std::string n = std::to_string(i);
    std::ostringstream s;
    s << "ip -n " << inet_ << " link add i" << n << " type veth peer name wan netns " << router << "\n"
      << "ip -n " << inet_ << " addr add 198.18." << n << ".1/24 dev i" << n << "\n"
      << "ip -n " << inet_ << " link set i" << n << " up\n"
      << "ip -n " << router << " addr add 198.18." << n << ".2/24 dev wan\n"
      << "ip -n " << router << " link set wan up\n"
      << "ip -n " << router << " route add default via 198.18." << n << ".1\n"
      << "ip -n " << router << " link add lan type veth peer name eth0 netns " << home << "\n"
      << "ip -n " << router << " addr add 10." << n << ".0.1/24 dev lan\n"
      << "ip -n " << router << " link set lan up\n"
      << "ip -n " << home << " addr add 10." << n << ".0.2/24 dev eth0\n"
      << "ip -n " << home << " link set eth0 up\n"
      << "ip -n " << home << " route add default via 10." << n << ".0.1\n"
      << "ip netns exec " << router << " sysctl -qw net.ipv4.ip_forward=1\n";
    if (nat == Nat::none) {
      // The home's address is public: the internet routes to it.
      s << "ip -n " << inet_ << " route add 10." << n << ".0.0/24 via 198.18." << n << ".2\n";
    } else {
      s << "ip netns exec " << router << " nft 'add table ip nat; "
        << "add chain ip nat post { type nat hook postrouting priority srcnat; }; "
        << "add rule ip nat post oifname \"wan\" ip saddr 10." << n << ".0.0/24 masquerade"
        << (nat == Nat::symmetric ? " random" : "") << "'\n";
    }
    return lab_.sh(s.str());
  }

  // Home B as 10.1.0.3 on the LAN of router 1, which becomes a bridge. The
  // server's second STUN address, on no link of its own, is reached the
  // same way as its first.
  bool joinHostingLAN() {
    homeB_ = lab_.add("h2");
    std::ostringstream s;
    s << "ip -n " << inet_ << " addr add 198.18.2.1/32 dev i1\n"
      << "ip -n " << routerA_ << " link add lan0 type bridge\n"
      << "ip -n " << routerA_ << " addr del 10.1.0.1/24 dev lan\n"
      << "ip -n " << routerA_ << " link set lan master lan0\n"
      << "ip -n " << routerA_ << " link add lan2 type veth peer name eth0 netns " << homeB_ << "\n"
      << "ip -n " << routerA_ << " link set lan2 master lan0\n"
      << "ip -n " << routerA_ << " addr add 10.1.0.1/24 dev lan0\n"
      << "ip -n " << routerA_ << " link set lan0 up\n"
      << "ip -n " << routerA_ << " link set lan2 up\n"
      << "ip -n " << homeB_ << " addr add 10.1.0.3/24 dev eth0\n"
      << "ip -n " << homeB_ << " link set eth0 up\n"
      << "ip -n " << homeB_ << " route add default via 10.1.0.1\n";
    return lab_.sh(s.str());
  }

  size_t servicesOnline() { return NetnsLab::servicesOnline(inet_, dev_->apiURL()); }

  // When each connection's first byte reached the file service, in order
  // (Unix seconds).
  std::vector<double> firstBytesAtService() const {
    std::vector<double> times;
    std::string out = service_->out();
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      if (out.compare(at, 11, "first byte ") == 0) times.push_back(std::stod(out.substr(at + 11, end - at - 11)));
    }
    return times;
  }

  Env hostingEnv() { return sideEnv(0, homeDirA_); }

  // A side whose router maps ports may ask it.
  Env sideEnv(int i, const TempDir& home) {
    Env env = isolatedEnv(home);
    if (portMapper_[i] != Mapper::none) env.erase("HALVERN_NO_PORT_MAPPING");
    return env;
  }

  // miniupnpd on router i (0: the hosting side's), its rules in a table of
  // its own. Its WAN address is in a reserved range, so it learns through
  // STUN (from the router's own address, which the masquerade leaves alone)
  // that it is reachable.
  void preparePortMapper(int i, const std::string& router, Mapper mapper) {
    const char* binary = "/usr/sbin/miniupnpd";
    if (::access(binary, X_OK) != 0) {
      portMapperProblem_ = "miniupnpd is not installed (miniupnpd-nftables)";
      return;
    }
    std::string d = upnpDir_[i].path(), n = std::to_string(i + 1);
    std::ofstream(d + "/miniupnpd.conf") << "ext_ifname=wan\nlistening_ip=lan\nhttp_port=0\n"
                                         << "enable_natpmp=" << (mapper == Mapper::all ? "yes" : "no")
                                         << "\nenable_upnp=yes\nsecure_mode=yes\n"
                                         << "system_uptime=yes\nuuid=3a8e6f0c-1d2b-4c5d-9e7f-0a1b2c3d4e5" << n << "\n"
                                         << "ext_perform_stun=yes\next_stun_host=198.18." << n
                                         << ".1\next_stun_port=3478\n"
                                         << "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\n"
                                         << "allow 1024-65535 10." << n
                                         << ".0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    if (!lab_.sh("ip netns exec " + router +
                 " nft 'add table inet miniupnpd; "
                 "add chain inet miniupnpd forward { type filter hook forward priority 0; policy accept; }; "
                 "add chain inet miniupnpd miniupnpd; add rule inet miniupnpd forward jump miniupnpd; "
                 "add chain inet miniupnpd prerouting { type nat hook prerouting priority -100; policy accept; }; "
                 "add chain inet miniupnpd prerouting_miniupnpd; "
                 "add rule inet miniupnpd prerouting jump prerouting_miniupnpd; "
                 "add chain inet miniupnpd postrouting { type nat hook postrouting priority 100; policy accept; }; "
                 "add chain inet miniupnpd postrouting_miniupnpd; "
                 "add rule inet miniupnpd postrouting jump postrouting_miniupnpd'")) {
      portMapperProblem_ = "could not make miniupnpd's nftables table";
      return;
    }
    // Its STUN check needs the server, which startServer starts; the server
    // runs in the internet namespace from here on.
    portMapper_[i] = mapper;
  }

  // Starts miniupnpd once the STUN server is up; false when it did not stay.
  bool runPortMapper(int i) {
    std::string d = upnpDir_[i].path();
    miniupnpd_[i] = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", i == 0 ? routerA_ : routerB_, "/usr/sbin/miniupnpd",
                                 "-d", "-f", d + "/miniupnpd.conf", "-P", d + "/miniupnpd.pid"},
        Env{});
    // NAT-PMP is the last it sets up, after HTTP and SSDP.
    const char* ready = portMapper_[i] == Mapper::all ? "Listening for NAT-PMP" : "HTTP listening on port";
    return miniupnpd_[i]->waitForStderr(
        [ready](const std::string& err) { return err.find(ready) != std::string::npos; }, std::chrono::seconds(10));
  }

  // Declared first: removed last, after every process in it has gone.
  NetnsLab lab_;
  bool ok_ = false;
  std::string inet_, routerA_, homeA_, routerB_, homeB_;
  TempDir homeDirA_, homeDirB_, sshDir_, upnpDir_[2];
  Mapper portMapper_[2] = {Mapper::none, Mapper::none};
  std::string portMapperProblem_;
  std::unique_ptr<ChildProcess> miniupnpd_[2];
  std::unique_ptr<DevServer> dev_;
  std::unique_ptr<ChildProcess> service_;
  std::unique_ptr<ChildProcess> serve_;
};

// The nearest-rank percentile p (0.5: the median) of values; 0 for none.
double percentileOf(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t i = static_cast<size_t>(std::ceil(p * values.size())) - 1;
  return values[std::min(i, values.size() - 1)];
}

// How many of the direct connections on `connect`'s output each type of
// candidate carried: "9 srflx, 1 host".
std::string candidatesThatAnswered(const std::string& out) {
  std::map<std::string, int> byType;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t via = line.find(" direct via "), open = line.find(" (", via), close = line.find("): ", open);
    if (via != std::string::npos && open != std::string::npos && close != std::string::npos) {
      ++byType[line.substr(open + 2, close - open - 2)];
    }
  }
  std::string text;
  for (const auto& [type, n] : byType) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + type;
  return text.empty() ? "-" : text;
}

constexpr const char* kNatTableHeader =
    "hosting    connecting    direct     relay  median ms   p90 ms   candidate that answered\n";

// Prints the row of the lab's table that `tries` connections through
// `connect` (its output `out`) make, with their set-up times in ms and a
// note where the lab is not one of the table's pairings. The row is also
// kept as `row<index>` beside a `header` in the build tree's table
// directory, which scripts/test prints whole after the suite.
void printNatTableRow(int index, const std::string& hosting, const std::string& connecting, int tries,
                      const std::vector<double>& setUps, const std::string& out, const std::string& note = "") {
  char row[256];
  std::snprintf(row, sizeof row, "%-10s %-10s %6zu/%-2d %6zu/%-2d %10.0f %8.0f   %s%s\n", hosting.c_str(),
                connecting.c_str(), countOf(out, " direct closed\n"), tries, countOf(out, " using relay\n"), tries,
                percentileOf(setUps, 0.5), percentileOf(setUps, 0.9), candidatesThatAnswered(out).c_str(),
                note.empty() ? "" : ("  [" + note + "]").c_str());
  std::printf("%s%s", kNatTableHeader, row);
  std::string dir = HALVERN_NAT_TABLE_DIR;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/header") << kNatTableHeader;
  char name[32];
  std::snprintf(name, sizeof name, "/row%02d", index);
  std::ofstream(dir + name) << row;
}

class DirectNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsLab::unavailable()) GTEST_SKIP() << "network namespace tests skipped: " << *why;
  }
};

TEST_F(DirectNetns, DirectThroughTwoNATsCarriesALargeTransferIntact) {
  constexpr uint64_t kUp = 24 << 20, kDown = 64 << 20;
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(kUp, kDown));
  auto connect = lab.startConnect("direct");
  std::string seen = lab.transfer(kUp, kDown, true);
  EXPECT_EQ(seen, "download " + std::to_string(kDown) + " intact\n");
  EXPECT_TRUE(lab.service().waitForOutput([](const std::string& out) {
    return out.find("upload " + std::to_string(kUp) + " intact") != std::string::npos;
  })) << lab.service().out();
  EXPECT_TRUE(connect->waitForOutput([](const std::string& out) {
    return out.find(" direct closed\n") != std::string::npos;
  })) << connect->out()
      << connect->err();
  EXPECT_EQ(connect->err(), "");
}

TEST_F(DirectNetns, AnSSHSessionGoesDirectThroughTwoNATs) {
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startSSHHosting());
  auto connect = lab.startConnect("direct");
  std::string input(8 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = char((i * 131) ^ (i >> 11));
  auto r = lab.ssh("echo session ok; wc -c", input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "session ok\n" + std::to_string(input.size()) + "\n") << r.err;
  EXPECT_EQ(connect->out().find(" using relay"), std::string::npos);
  EXPECT_EQ(connect->err(), "");
}

// A direct connection that carries nothing for longer than the routers keep
// a quiet UDP mapping (20 s here) lives on through its keep-alive PINGs:
// after 90 s the hosting side speaks first, which only gets through while
// the connecting side's router still maps the flow, and the client answers.
TEST_F(DirectNetns, AQuietDirectConnectionOutlivesTheRoutersUDPMappings) {
  constexpr int kMappingSeconds = 20, kQuietSeconds = 90;
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.expireUDPMappingsAfter(kMappingSeconds));
  ASSERT_TRUE(lab.startHostingScript(kQuietService, {std::to_string(kQuietSeconds)}));
  auto connect = lab.startConnect("direct");
  auto r = lab.quietClient(std::chrono::seconds(kQuietSeconds + 60));
  EXPECT_EQ(r.out, "ready\nafter the quiet\nbye\n") << r.err << connect->err();
  EXPECT_TRUE(lab.service().waitForOutput([](const std::string& out) {
    return out.find("first hello\nthen still here\n") != std::string::npos;
  })) << lab.service().out();
  EXPECT_EQ(connect->out().find(" using relay"), std::string::npos);
  EXPECT_EQ(connect->err(), "");
}

constexpr const char* kNoUDPOut = " direct not possible: no STUN server answered this machine: UDP does not get out\n";

// The rows of the lab's table after its pairings.
enum NatTableOtherRow {
  kRowBehindOneRouter = 30,
  kRowBehindOneSymmetricRouter,
  kRowUDPBlockedBetweenHomes,
  kRowUDPBlockedFromConnecting
};

class BehindOneRouter : public DirectNetns, public ::testing::WithParamInterface<Nat> {};

// Two machines on one LAN behind one router reach each other on their LAN
// addresses (the router does not loop packets to its own public address
// back in), however that router maps: sharing its public address tells them
// so, even where both map per destination.
TEST_P(BehindOneRouter, ConnectionsGoDirectOverTheLAN) {
  constexpr int kTries = 10;
  constexpr uint64_t kUp = 256 << 10, kDown = 1 << 20;
  const Nat nat = GetParam();
  NatLab lab(nat, NatLab::OneRouter{});
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(kUp, kDown));
  auto connect = lab.startConnect("auto");
  auto setUps = lab.transferEach(*connect, kTries, kUp, kDown);
  connect->signal(SIGINT);
  auto r = connect->wait();
  printNatTableRow(nat == Nat::cone ? kRowBehindOneRouter : kRowBehindOneSymmetricRouter, natName(nat), natName(nat),
                   kTries, setUps, r.out, "both behind one router");
  EXPECT_EQ(countOf(r.out, " direct closed\n"), size_t(kTries)) << r.out << r.err;
  EXPECT_EQ(countOf(r.out, " direct via 10.1.0.2:"), size_t(kTries)) << r.out;
  EXPECT_EQ(countOf(r.out, std::string("NAT mapping: ") + mappingOf(nat) + " ("), 1u) << r.out;
  EXPECT_EQ(countOf(r.out, " direct not possible: "), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Lab, BehindOneRouter, ::testing::Values(Nat::cone, Nat::symmetric),
                         [](const ::testing::TestParamInfo<Nat>& info) { return std::string(natName(info.param)); });

// UDP blocked between the homes (STUN to the server still answers): mode
// "auto" carries each connection through the relay once its direct try has
// failed, and says why. All UDP from the connecting home blocked at its
// router: no STUN server answers, so mode "auto" goes to the relay at once
// and says why (after the first gathering without waiting for STUN again).
// Mode "direct" fails either way and names what it tried. The relay has no
// flow control of its own (a local writer that falls behind loses the
// stream), so transfers that may take it stay small and do not half-close.
struct UDPBlock {
  const char* name;
  bool betweenHomes;
  const char* reason;  // the code `connect`'s warnings end with
  int row;
};

class UDPBlocked : public DirectNetns, public ::testing::WithParamInterface<UDPBlock> {};

TEST_P(UDPBlocked, AutoFallsBackToTheRelayAndDirectFails) {
  constexpr int kTries = 3;
  constexpr uint64_t kUp = 256 << 10, kDown = 1 << 20;
  const UDPBlock& block = GetParam();
  const std::string reason = std::string(" [") + block.reason + "]\n";
  NatLab lab(Nat::cone, Nat::cone, block.betweenHomes);
  ASSERT_TRUE(lab.ok());
  if (!block.betweenHomes) {
    ASSERT_TRUE(lab.blockConnectingUDP());
  }
  ASSERT_TRUE(lab.startHosting(kUp, kDown));
  {
    auto viaAuto = lab.startConnect("auto");
    auto setUps = lab.transferEach(*viaAuto, kTries, kUp, kDown);
    viaAuto->signal(SIGINT);
    auto r = viaAuto->wait();
    EXPECT_EQ(r.exitCode, 0);
    printNatTableRow(block.row, "eim", "eim", kTries, setUps, r.out,
                     block.betweenHomes ? "UDP between the homes dropped" : "all UDP from the connecting home dropped");
    EXPECT_EQ(countOf(r.out, " using relay\n"), size_t(kTries)) << r.out;
    if (block.betweenHomes) {
      EXPECT_EQ(countOf(r.err, "direct connection failed, falling back to relay: "), size_t(kTries)) << r.err;
      EXPECT_EQ(countOf(r.err, "\ndirect candidates tried: "), size_t(kTries)) << r.err;
      EXPECT_EQ(countOf(r.err, reason), size_t(kTries)) << r.err;
      // The fallback waits for the dial of each candidate to time out.
      EXPECT_LE(percentileOf(setUps, 0.9), 20000) << r.err;
    } else {
      EXPECT_EQ(countOf(r.out, kNoUDPOut), size_t(kTries)) << r.out;
      EXPECT_EQ(countOf(r.out, " trying direct ("), 0u) << r.out;
      EXPECT_EQ(r.err.find("direct connection failed"), std::string::npos) << r.err;
      // The first waits for the STUN servers' silence, the rest not even that.
      EXPECT_LE(percentileOf(setUps, 0.9), 5000) << r.out;
    }
  }
  auto viaDirect = lab.startConnect("direct");
  EXPECT_EQ(lab.transfer(1, 1).find("download 1 intact"), std::string::npos);
  EXPECT_TRUE(viaDirect->waitForStderr([&](const std::string& err) {
    return err.find("direct connection failed: ") != std::string::npos &&
           err.find("\ndirect candidates tried: 198.18.1.2:") != std::string::npos &&
           err.find(reason) != std::string::npos;
  })) << viaDirect->err();
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, UDPBlocked,
    ::testing::Values(UDPBlock{"betweenHomes", true, "PEER_UNREACHABLE", kRowUDPBlockedBetweenHomes},
                      UDPBlock{"fromConnectingHome", false, "LOCAL_UDP_BLOCKED", kRowUDPBlockedFromConnecting}),
    [](const ::testing::TestParamInfo<UDPBlock>& info) { return std::string(info.param.name); });

// The hosting side's public address changes under `serve`: it notices in
// its NAT keep-alive's answers and registers the new address at once, so a
// new connection goes direct again well within one registration refresh
// (60 s).
// Mode "direct" makes each try that cannot go direct fail fast, which
// measures the recovery more finely than a relayed fallback would (and the
// relay itself is down while `serve`'s channel redials through the new
// address).
TEST_F(DirectNetns, AfterTheHostingSidesAddressChangesNewConnectionsGoDirectAgain) {
  constexpr uint64_t kUp = 64 << 10, kDown = 256 << 10;
  constexpr auto kRefresh = std::chrono::seconds(60);
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(kUp, kDown));
  auto connect = lab.startConnect("direct");
  auto directCount = [&] { return countOf(connect->out(), " direct closed\n"); };
  auto failedCount = [&] { return countOf(connect->err(), "direct connection failed: "); };
  ASSERT_EQ(lab.transfer(kUp, kDown), "download " + std::to_string(kDown) + " intact\n");
  ASSERT_TRUE(connect->waitForOutput([&](const std::string&) { return directCount() == 1; })) << connect->out();
  auto held = lab.holdConnection();
  ASSERT_TRUE(held->waitForOutput([](const std::string& out) { return out == "open\n"; }));
  ASSERT_TRUE(connect->waitForOutput([](const std::string& out) { return countOf(out, " direct via ") == 2; }))
      << connect->out();

  ASSERT_TRUE(lab.moveHostingRouter());
  auto movedAt = std::chrono::steady_clock::now();
  int tries = 0;
  std::string seen;
  while (directCount() < 2 && std::chrono::steady_clock::now() - movedAt < kRefresh + std::chrono::seconds(30)) {
    ++tries;
    size_t before = directCount() + failedCount();
    seen = lab.transfer(kUp, kDown);
    EXPECT_TRUE(connect->waitForOutput([&](const std::string&) { return directCount() + failedCount() > before; }))
        << connect->out() << connect->err();
  }
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - movedAt).count();
  std::printf("hosting side moved: a new connection went direct again after %.1f s (%d connection(s))\n", took, tries);
  ASSERT_EQ(directCount(), 2u) << connect->err() << lab.serve().err();
  EXPECT_EQ(seen, "download " + std::to_string(kDown) + " intact\n");
  EXPECT_LT(took, std::chrono::duration<double>(kRefresh).count()) << lab.serve().err();
  EXPECT_NE(lab.serve().err().find("direct candidates changed: host 10.1.0.2:"), std::string::npos)
      << lab.serve().err();
  EXPECT_NE(lab.serve().err().find(", srflx 198.18.1.3:"), std::string::npos) << lab.serve().err();
  // The direct connection that used the old address goes on: `connect`
  // finds it stalled and moves it, the hosting side's probes coming from its
  // new address. Or, where that fails, it ends, said once.
  auto endedOnce = [](const std::string& err) { return countOf(err, " ended: this machine's address changed\n") == 1; };
  auto movedThere = [&] {
    std::istringstream lines(connect->out());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" moved: ") != std::string::npos && line.find(" -> 198.18.1.3:") != std::string::npos &&
          line.find(", recovered after ") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto settleBy = std::chrono::steady_clock::now() + kMovedConnectionWait;
  bool ended = false, moved = false;
  while (!ended && !moved && std::chrono::steady_clock::now() < settleBy) {
    ended = lab.serve().waitForStderr(endedOnce, std::chrono::milliseconds(200));
    moved = movedThere();
  }
  EXPECT_TRUE(ended || moved) << lab.serve().err() << connect->out() << connect->err();
  EXPECT_LE(countOf(lab.serve().err(), " ended: this machine's address changed\n"), 1u) << lab.serve().err();
  std::printf("hosting side moved: the live direct connection %s\n", moved ? "moved to its new address" : "ended");
}

// The connecting side's network changes under a 200 MB download and under
// a quiet interactive session that then gets busy: its router forgets its
// mappings, or moves them to other ports, or the machine gets another
// address. The hosting side's NAT, which filters by address and port, drops
// what comes from a new mapping until `connect` notices and moves the
// connection to a new path. Both carry on over the same QUIC connections,
// intact, in each of five rounds.
struct ConnectingDrill {
  const char* name;
  ConnectingChange change;
};

class ConnectingSideChanges : public DirectNetns, public ::testing::WithParamInterface<ConnectingDrill> {};

// The seconds `connect` reported (on `out`) for the move of connection `id`
// that brought it back; 0 when it never had to move, -1 when it moved (the
// lines on `err` say so) and never came back.
double recoverySeconds(const std::string& out, const std::string& err, const std::string& id) {
  std::istringstream lines(out);
  double seconds = err.find("connection " + id + " moved: ") == std::string::npos ? 0 : -1;
  for (std::string line; std::getline(lines, line);) {
    size_t after = line.find(", recovered after ");
    if (line.find("connection " + id + " moved: ") == std::string::npos || after == std::string::npos) continue;
    std::string took = line.substr(after + 18);
    seconds = std::stod(took) / (took.find(" ms") != std::string::npos ? 1000.0 : 1.0);
  }
  return seconds;
}

// The ids of the connections `connect` tried direct, in order.
std::vector<std::string> directConnectionIds(const std::string& out) {
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(" trying direct (");
    if (line.rfind("connection ", 0) == 0 && at != std::string::npos) ids.push_back(line.substr(11, at - 11));
  }
  return ids;
}

TEST_P(ConnectingSideChanges, LiveDirectConnectionsMoveToTheNewPathWithoutLosingAByte) {
  if (runProcess({"/bin/sh", "-c", "command -v conntrack"}, Env{}, "", std::chrono::seconds(10)).exitCode != 0) {
    GTEST_SKIP() << "conntrack is not installed (scripts/install-deps installs it)";
  }
  constexpr int kRounds = 5;
  constexpr uint64_t kUp = 1 << 20, kDown = 200 << 20;
  // Generous: the targets (a median of 3 s, 6.5 s at worst) are in the table.
  constexpr double kRecoveryDeadline = 20.0;
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHostingScript(kDrillService, {}));
  auto connect = lab.startConnect("direct");
  const std::string port = std::to_string(kListenPort);
  std::vector<double> transfers, echoes;
  for (int round = 0; round < kRounds; ++round) {
    auto echo = lab.startInConnectingHome({"/usr/bin/python3", "-c", kDrillEcho, port});
    ASSERT_TRUE(echo->waitForOutput([](const std::string& out) { return out == "idle\n"; })) << echo->err();
    auto transfer = lab.startInConnectingHome({"/usr/bin/python3", "-c", kDrillTransfer, port, std::to_string(kUp),
                                               std::to_string(kDown), std::to_string(round)});
    // The download has begun once the service has the whole upload.
    ASSERT_TRUE(lab.service().waitForOutput([&](const std::string& out) {
      return countOf(out, "upload ") == size_t(round + 1);
    })) << lab.service().out();
    ASSERT_TRUE(lab.changeConnectingSide(GetParam().change, round));
    echo->signal(SIGUSR1);
    auto t = transfer->wait(std::chrono::seconds(180));
    EXPECT_EQ(t.out, "download " + std::to_string(kDown) + " intact\n") << t.err << connect->out() << connect->err();
    auto e = echo->wait(std::chrono::seconds(120));
    EXPECT_EQ(e.out, "idle\necho intact\n") << e.err << connect->out() << connect->err();
    EXPECT_TRUE(connect->waitForOutput([&](const std::string& out) {
      return countOf(out, " direct closed\n") == size_t(2 * (round + 1));
    })) << connect->out()
        << connect->err();
    std::string out = connect->out();
    auto ids = directConnectionIds(out);
    ASSERT_EQ(ids.size(), size_t(2 * (round + 1))) << out;
    echoes.push_back(recoverySeconds(out, connect->err(), ids[2 * round]));
    transfers.push_back(recoverySeconds(out, connect->err(), ids[2 * round + 1]));
  }
  EXPECT_NE(lab.service().out().find("upload " + std::to_string(kUp) + " intact"), std::string::npos);
  std::string out = connect->out();
  EXPECT_EQ(out.find(" using relay"), std::string::npos) << out;
  EXPECT_EQ(connect->err().find("failed"), std::string::npos) << connect->err();
  for (const std::string& text : {out, connect->err()}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" moved: ") != std::string::npos) std::printf("%s: %s\n", GetParam().name, line.c_str());
    }
  }
  // The recovery table: seconds from the first packet left unanswered (or
  // the address change) to the peer heard again; 0 where no move was needed.
  auto row = [](const char* what, std::vector<double> seconds) {
    std::string cells;
    for (double s : seconds) cells += " " + std::to_string(s).substr(0, 5);
    std::sort(seconds.begin(), seconds.end());
    std::printf("%-10s %-9s%s | median %.2f s, worst %.2f s\n", GetParam().name, what, cells.c_str(),
                seconds[seconds.size() / 2], seconds.back());
    return seconds.back();
  };
  double worst = std::max(row("download", transfers), row("echo", echoes));
  for (double s : transfers) EXPECT_GE(s, 0) << "a download's connection did not recover:\n" << out << connect->err();
  for (double s : echoes) EXPECT_GE(s, 0) << "an echo's connection did not recover:\n" << out << connect->err();
  EXPECT_LT(worst, kRecoveryDeadline);
  if (GetParam().change != ConnectingChange::flushedNat) {
    EXPECT_GE(countOf(out, " moved: "), size_t(kRounds)) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Drills, ConnectingSideChanges,
                         ::testing::Values(ConnectingDrill{"flushedNat", ConnectingChange::flushedNat},
                                           ConnectingDrill{"newPorts", ConnectingChange::newPorts},
                                           ConnectingDrill{"newAddress", ConnectingChange::newAddress}),
                         [](const ::testing::TestParamInfo<ConnectingDrill>& info) {
                           return std::string(info.param.name);
                         });

// The NAT lab's table: every pairing of the hosting side and the connecting
// side among no NAT, an endpoint-independent mapping (EIM, filtering by
// address and port), an endpoint-dependent one (EDM) and either of those
// behind a router that maps ports (+map), then routers that speak UPnP IGD
// alone. Each pairing runs ten checksummed transfers in mode "auto" and
// must take the path its NATs allow: direct wherever one side's mapping is
// endpoint-independent or a router maps ports (by the birthday method, EIM
// against EDM, which may miss about once in 400), and the relay at once,
// saying why, where both map per destination and nobody maps ports.
struct NatCell {
  NatSide hosting, connecting;
  int index = 0;  // its row in the table
};

enum class NatTarget { direct, birthday, relayAtOnce };

NatTarget targetOf(const NatCell& cell) {
  if (cell.hosting.mapper != Mapper::none || cell.connecting.mapper != Mapper::none) return NatTarget::direct;
  bool hostingEDM = cell.hosting.nat == Nat::symmetric, connectingEDM = cell.connecting.nat == Nat::symmetric;
  if (hostingEDM && connectingEDM) return NatTarget::relayAtOnce;
  if ((hostingEDM && cell.connecting.nat == Nat::cone) || (connectingEDM && cell.hosting.nat == Nat::cone)) {
    return NatTarget::birthday;
  }
  return NatTarget::direct;
}

std::vector<NatCell> natTableCells() {
  std::vector<NatSide> sides = {
      {Nat::none}, {Nat::cone}, {Nat::symmetric}, {Nat::cone, Mapper::all}, {Nat::symmetric, Mapper::all}};
  std::vector<NatCell> cells;
  for (NatSide hosting : sides) {
    for (NatSide connecting : sides) cells.push_back({hosting, connecting});
  }
  // Where nothing but the mapping goes direct.
  cells.push_back({{Nat::symmetric, Mapper::igdOnly}, {Nat::symmetric}});
  cells.push_back({{Nat::symmetric}, {Nat::symmetric, Mapper::igdOnly}});
  for (size_t i = 0; i < cells.size(); ++i) cells[i].index = int(i);
  return cells;
}

class NatTable : public DirectNetns, public ::testing::WithParamInterface<NatCell> {};

constexpr const char* kNoDirectPath =
    " direct not possible: both sides behind endpoint-dependent NATs and no port mapping\n";

TEST_P(NatTable, EachPairingTakesItsPathIntact) {
  constexpr int kTries = 10;
  constexpr uint64_t kUp = 256 << 10, kDown = 1 << 20;
  NatCell cell = GetParam();
  NatTarget target = targetOf(cell);
  NatLab lab(cell.hosting, cell.connecting, false);
  ASSERT_TRUE(lab.ok());
  if (!lab.portMapperProblem().empty()) GTEST_SKIP() << "port mapping lab skipped: " << lab.portMapperProblem();
  bool started = lab.startHosting(kUp, kDown);
  if (!started && !lab.portMapperProblem().empty()) {
    GTEST_SKIP() << "port mapping lab skipped: " << lab.portMapperProblem();
  }
  ASSERT_TRUE(started);
  // Each side tells how its NAT maps it, once.
  EXPECT_EQ(countOf(lab.serve().out(), "NAT mapping: "), 1u) << lab.serve().out();
  EXPECT_NE(lab.serve().out().find(std::string("NAT mapping: ") + mappingOf(cell.hosting.nat) + " ("),
            std::string::npos)
      << lab.serve().out();
  if (cell.hosting.mapper != Mapper::none) {
    // The mapping may come after the first registration; the next one carries it.
    std::string via = cell.hosting.mapper == Mapper::igdOnly ? " via UPnP IGD" : " via PCP";
    ASSERT_TRUE(lab.serve().waitForStderr(
        [&](const std::string& err) {
          size_t at = err.find("port mapping: 198.18.1.2:");
          return at != std::string::npos && err.find(via, at) != std::string::npos;
        },
        std::chrono::seconds(20)))
        << lab.serve().err();
  }
  auto connect = lab.startConnect("auto");
  auto setUps = lab.transferEach(*connect, kTries, kUp, kDown);
  EXPECT_TRUE(lab.service().waitForOutput([&](const std::string& out) {
    return countOf(out, "upload " + std::to_string(kUp) + " intact") == size_t(kTries);
  })) << lab.service().out();
  connect->signal(SIGINT);
  auto r = connect->wait();
  size_t direct = countOf(r.out, " direct closed\n");
  size_t relay = countOf(r.out, " using relay\n");
  printNatTableRow(cell.index, sideName(cell.hosting), sideName(cell.connecting), kTries, setUps, r.out);
  // Where each connection's set-up went, to compare runs.
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    for (const char* part : {" direct via ", " port mapping: ", "falling back", "candidates tried"}) {
      if (size_t at = line.find(part); at != std::string::npos) {
        std::printf("  %s\n", line.substr(line.find("connection ") == 0 ? line.find(' ', 11) + 1 : 0).c_str());
        break;
      }
    }
  }
  EXPECT_EQ(direct + relay, size_t(kTries)) << r.out << r.err;
  EXPECT_EQ(setUps.size(), size_t(kTries));
  EXPECT_EQ(countOf(r.out, "NAT mapping: "), 1u) << r.out;
  EXPECT_NE(r.out.find(std::string("NAT mapping: ") + mappingOf(cell.connecting.nat) + " ("), std::string::npos)
      << r.out;
  // A connection maps its port only where that pays: no published address
  // reaches it, or the hosting side's probes come from a port it could not
  // publish; and never where the service offers a mapping of its own.
  bool connectMaps = cell.connecting.mapper != Mapper::none && cell.hosting.mapper == Mapper::none &&
                     (cell.connecting.nat == Nat::symmetric ||
                      (cell.connecting.nat == Nat::cone && cell.hosting.nat == Nat::symmetric));
  EXPECT_EQ(countOf(r.out, " port mapping: 198.18.2.2:"), connectMaps ? size_t(kTries) : 0u) << r.out;
  if (connectMaps && cell.connecting.mapper == Mapper::igdOnly) {
    EXPECT_EQ(countOf(r.out, " via UPnP IGD in "), size_t(kTries)) << r.out;
  }
  // Two endpoint-dependent NATs: only the hosting side's mapped port is reachable.
  if (cell.hosting.mapper != Mapper::none && cell.hosting.nat == Nat::symmetric &&
      cell.connecting.nat == Nat::symmetric && cell.connecting.mapper == Mapper::none) {
    EXPECT_EQ(countOf(r.out, "(mapped): gathering "), size_t(kTries)) << r.out;
  }
  if (target != NatTarget::relayAtOnce) {
    EXPECT_EQ(countOf(r.out, " direct not possible: "), 0u) << r.out;
  }
  switch (target) {
    case NatTarget::direct:
      EXPECT_EQ(direct, size_t(kTries)) << r.out << r.err;
      // The target is 100 ms; the sanitizers and a shared machine get room,
      // short of a candidate's dial timing out first (2.5 s).
      EXPECT_LE(percentileOf(setUps, 0.5), 2000) << r.out;
      break;
    case NatTarget::birthday:
      EXPECT_GE(direct, size_t(kTries - 1)) << r.out << r.err;
      // The targets are 3 s and 5 s; the sanitizers and a shared machine get room.
      EXPECT_LE(percentileOf(setUps, 0.5), 6000) << r.out;
      EXPECT_LE(percentileOf(setUps, 0.9), 10000) << r.out;
      break;
    case NatTarget::relayAtOnce: {
      // Straight to the relay: no direct try was started, so none failed.
      EXPECT_EQ(relay, size_t(kTries)) << r.out << r.err;
      EXPECT_EQ(countOf(r.out, kNoDirectPath), size_t(kTries)) << r.out;
      EXPECT_EQ(countOf(r.out, " trying direct ("), 0u) << r.out;
      EXPECT_EQ(r.err.find("direct candidates tried: "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("direct connection failed"), std::string::npos) << r.err;
      // The target is 1 s; the sanitizers and a shared machine get room,
      // short of the punching window a direct try would spend.
      EXPECT_LE(percentileOf(setUps, 0.9), 2500) << r.out;

      // Mode "direct" has nowhere else to go: it says why it is unlikely, and tries.
      auto viaDirect = lab.startConnect("direct");
      EXPECT_EQ(lab.transfer(1, 1).find("download 1 intact"), std::string::npos);
      EXPECT_TRUE(viaDirect->waitForStderr([](const std::string& err) {
        return err.find("direct connection failed: ") != std::string::npos;
      })) << viaDirect->err();
      EXPECT_EQ(countOf(viaDirect->out(), kNoDirectPath), 1u) << viaDirect->out();
      EXPECT_EQ(countOf(viaDirect->out(), " trying direct ("), 1u) << viaDirect->out();
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, NatTable, ::testing::ValuesIn(natTableCells()),
                         [](const ::testing::TestParamInfo<NatCell>& info) {
                           std::string name = sideName(info.param.hosting) + "_" + sideName(info.param.connecting);
                           std::replace(name.begin(), name.end(), '+', '_');
                           return name;
                         });

// `doctor <service>` through the lab: the reason each way of failing gets,
// and the same code at the end of `connect`'s warning.
TEST_F(DirectNetns, DoctorNamesBlockedUDP) {
  NatLab lab(Nat::cone, Nat::cone, true);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(1, 1));
  // Both sides reach STUN at the server; nothing passes between the homes.
  auto r = lab.doctorService();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nNAT mapping: endpoint-independent ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (srflx): timed out\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nReason: PEER_UNREACHABLE\n"), std::string::npos) << r.out;
  // This side's router drops UDP altogether: no STUN answer either.
  ASSERT_TRUE(lab.blockConnectingUDP());
  r = lab.doctorService();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nNAT mapping: unknown (no STUN server answered)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nReason: LOCAL_UDP_BLOCKED\nFix: no STUN server answered this machine"), std::string::npos)
      << r.out;
  auto connect = lab.startConnect("direct");
  EXPECT_EQ(lab.transfer(1, 1).find("download 1 intact"), std::string::npos);
  EXPECT_TRUE(connect->waitForStderr([](const std::string& err) {
    return err.find(" [LOCAL_UDP_BLOCKED]\n") != std::string::npos;
  })) << connect->err();
}

TEST_F(DirectNetns, DoctorNamesTwoEndpointDependentNATs) {
  NatLab lab(Nat::symmetric, Nat::symmetric, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(1, 1));
  auto r = lab.doctorService({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto doc = parseJSON(r.out);
  ASSERT_TRUE(doc && doc->is_object()) << r.out;
  EXPECT_EQ(doc->at("reason").as_string(), "BOTH_ENDPOINT_DEPENDENT") << r.out;
  EXPECT_EQ(doc->at("fix").as_string(), "ask either router for UPnP or NAT-PMP, or accept the relay");
  EXPECT_FALSE(doc->at("direct_ok").as_bool());
  r = lab.doctorService();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nNAT mapping: endpoint-dependent ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nWarning: direct not possible: both sides behind endpoint-dependent NATs"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nReason: BOTH_ENDPOINT_DEPENDENT\n"), std::string::npos) << r.out;
  auto connect = lab.startConnect("direct");
  EXPECT_EQ(lab.transfer(1, 1).find("download 1 intact"), std::string::npos);
  EXPECT_TRUE(connect->waitForStderr([](const std::string& err) {
    return err.find("direct connection failed: ") != std::string::npos &&
           err.find(" [BOTH_ENDPOINT_DEPENDENT]\n") != std::string::npos;
  })) << connect->err();
}

TEST_F(DirectNetns, DoctorNamesAChangedPin) {
  constexpr uint64_t kUp = 64 << 10, kDown = 256 << 10;
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(kUp, kDown));
  EXPECT_NE(lab.doctorService().out.find("\nReason: DIRECT_OK\n"), std::string::npos);
  lab.dev().testRequest("POST", "/_test/private/direct_fault",
                        R"({"spki_sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  auto r = lab.doctorService();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(": refused by the pin (direct peer SPKI pin mismatch)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nReason: PIN_MISMATCH\n"), std::string::npos) << r.out;
  // Mode "auto" falls back and says why, in the same words.
  auto connect = lab.startConnect("auto");
  EXPECT_EQ(lab.transfer(kUp, kDown), "download " + std::to_string(kDown) + " intact\n");
  EXPECT_TRUE(connect->waitForStderr([](const std::string& err) {
    return err.find("direct connection failed, falling back to relay: ") != std::string::npos &&
           err.find(" [PIN_MISMATCH]\n") != std::string::npos;
  })) << connect->err();
}

TEST_F(DirectNetns, DoctorNamesARefusedProof) {
  NatLab lab(Nat::cone, Nat::cone, false);
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.startHosting(1, 1));
  lab.dev().testRequest("POST", "/_test/private/direct_fault", R"({"wrong_secret": true})");
  auto r = lab.doctorService();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nHandshake: pin matches, ALPN halvern-private/2, proof refused\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nReason: PROOF_REFUSED\n"), std::string::npos) << r.out;
}

// `doctor` behind a mapping router names the protocol that answered and the
// external address it maps.
TEST_F(DirectNetns, DoctorNamesThePortMappingThatAnswered) {
  struct Case {
    Mapper mapper;
    const char* protocol;
  } cases[] = {{Mapper::all, "PCP"}, {Mapper::igdOnly, "UPnP IGD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    NatLab lab(NatSide{Nat::symmetric, c.mapper}, NatSide{Nat::cone}, false);
    ASSERT_TRUE(lab.ok());
    if (!lab.portMapperProblem().empty()) GTEST_SKIP() << "port mapping lab skipped: " << lab.portMapperProblem();
    if (!lab.startServer()) GTEST_SKIP() << "port mapping lab skipped: " << lab.portMapperProblem();
    auto r = lab.doctor();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\nPort mapping: ") + c.protocol + " maps 198.18.1.2:"), std::string::npos)
        << r.out << r.err;
  }
}

}  // namespace
}  // namespace halvern::testing
