/*
 * Starts Python scripts as child processes and learns the port each one listens on from its first
 * line of output. The caller owns the returned ChildProcess, whose destructor ends a script that
 * is still running.
 */
#include "support/script_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

int freeLoopbackPort() {
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, so another process can take the
  // port before the caller binds it.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace halvern::testing
