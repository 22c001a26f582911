#include "support/script_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <random>
#include <utility>

namespace halvern::testing {

const char* const kEchoServerScript = R"PY(
import socket, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(64)
print(srv.getsockname()[1], flush=True)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

std::unique_ptr<ChildProcess> startScriptService(const char* script, const Env& env, std::string& port,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = std::make_unique<ChildProcess>(argv, env);
  p->waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; });
  std::string out = p->out();
  // Output of 40123 and a newline gives the port 40123, without the newline.
  port = out.substr(0, out.find('\n'));
  return p;
}

namespace {

// The kernel's range for ephemeral ports (the source ports of outgoing
// connections and binds to port 0).
std::pair<int, int> ephemeralPortRange() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

}  // namespace

int freeLoopbackPort() {
  // A port outside the ephemeral range: one from it, freed for a moment, is
  // soon the source port of some other test's connection, and the program
  // that was to listen on it fails with "address already in use".
  auto [low, high] = ephemeralPortRange();
  const int first = low > 11024 ? 1024 : high + 1;
  const int last = low > 11024 ? low - 1 : 65535;
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(first, last);
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int candidate = port(pick);
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(candidate)}, ec);
    if (!ec) return candidate;
  }
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace halvern::testing
