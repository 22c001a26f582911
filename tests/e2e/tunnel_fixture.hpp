/*
 * Runs the public-tunnel path on loopback, with a Python service from an embedded script, the
 * halvern binary and an HTTP client on the public side. A test starts the service first, because
 * the tunnel's arguments need its port, and then waits for the forwarding line to learn the public
 * address. Both scripts bind port 0 and print the port they were given as their first line. The
 * processes of one test share a temporary home, an environment and a server, and the server can be
 * asked afterwards which tunnels are still registered.
 */
#pragma once
// The fixture of the public-tunnel scenarios: the real binary, the stand-in
// server and real local services (small Python servers) on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/script_service.hpp"

namespace halvern::testing {

namespace json = boost::json;

// Answers every request with a JSON echo of what it saw; /redirect sends a
// 302 to its own address, /big?n=N sends N bytes.
inline constexpr const char* kEchoHTTP = R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def handle_one(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("latin-1")
        if self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/login?x=1" % self.server.server_port)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/big"):
            size = int(self.path.split("n=")[1])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(b"b" * size)
            return
        out = json.dumps({"method": self.command, "path": self.path, "body": body,
                          "headers": {k: v for k, v in self.headers.items()}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Set-Cookie", "a=1")
        self.send_header("Set-Cookie", "b=2")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = handle_one
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 2:  # certificate and key: serve HTTPS
    import ssl
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[1], sys.argv[2])
    s.socket = tls.wrap_socket(s.socket, server_side=True)
print(s.server_port, flush=True)
s.serve_forever()
)PY";

// A slow TCP sink: each connection waits a moment, then reads to the end and
// reports what arrived; "echo" mode sends everything back instead, "hold"
// mode never reads.
inline constexpr const char* kTCPService = R"PY(
import socket, sys, threading, time, hashlib
mode = sys.argv[1]
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(16)
print(srv.getsockname()[1], flush=True)
def serve(c):
    if mode == "echo":
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
    elif mode == "hold":
        print("holding", flush=True)
        time.sleep(3600)
    else:
        time.sleep(1.0)
        data = b""
        while True:
            d = c.recv(4096)
            if not d: break
            data += d
            time.sleep(0.001)
        print("received %d %s" % (len(data), hashlib.sha256(data).hexdigest()), flush=True)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Waits for a newline so that a half-written line is not returned. If the wait ends without one,
// find gives npos and the whole output so far comes back.
inline std::string firstLine(ChildProcess& p) {
  p.waitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; });
  std::string out = p.out();
  return out.substr(0, out.find('\n'));
}

class TunnelE2E : public ::testing::Test {
 protected:
  // Plain output lets the tests search for whole lines without escape sequences in between.
  TunnelE2E() { env["NO_COLOR"] = "1"; }

  // The port is an output parameter: tests pass in an empty string and build the tunnel's
  // arguments from what it then holds.
  std::unique_ptr<ChildProcess> startService(const char* script, std::vector<std::string> args, std::string& port) {
    return startScriptService(script, env, port, args);
  }

  // The common flags go after the test's own, so {"http", "3000"} runs as halvern http 3000
  // --server URL --token tok.
  std::unique_ptr<ChildProcess> startHalvern(std::vector<std::string> args, const std::string& token = "tok") {
    args.insert(args.begin(), halvernBinary());
    args.insert(args.end(), {"--server", dev.apiURL(), "--token", token});
    return std::make_unique<ChildProcess>(args, env);
  }

  // The public side of the first "forwarding A -> B" line.
  static std::string waitForwarding(ChildProcess& p, int count = 1) {
    // The count covers the output since the process started, not since the last call. A test that
    // has seen one line therefore asks for 2 after a reconnect, then for 3.
    bool ok = p.waitForOutput([count](const std::string& out) {
      int n = 0;
      for (size_t at = out.find("forwarding "); at != std::string::npos; at = out.find("forwarding ", at + 1)) ++n;
      return n >= count;
    });
    // An empty string stands for failure. The function returns a value, so it cannot use ASSERT
    // itself; callers assert on the result.
    if (!ok) return "";
    // The first "forwarding PUBLIC -> LOCAL" line names the public address.
    std::string out = p.out();
    size_t start = out.find("forwarding ") + std::string("forwarding ").size();
    size_t end = out.find(' ', start);
    if (end == std::string::npos || out.compare(end, 4, " -> ") != 0) return "";
    return out.substr(start, end - start);
  }

  HttpResponse fetch(const std::string& url, std::string method = "GET", std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpClientOptions o;
    // A test has to see the 302 and its Location as the tunnel delivered them.
    o.followRedirects = false;
    o.timeout = std::chrono::seconds(60);
    BlockingHttpClient client(o);
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    // An empty body leaves the field unset instead of sending a body of length zero.
    if (!body.empty()) req.body = body;
    auto r = client.perform(req);
    // Only a failed exchange counts as an error here; a 502 is a normal result for the test to
    // examine. After a failure the test is marked failed but goes on with an empty response.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }

  json::value tunnelList() {
    // Asks the server directly, with the token that startHalvern uses by default.
    auto r = fetch(dev.apiURL() + "/v1/tunnels", "GET", "", {{"Authorization", "Bearer tok"}});
    return *parseJSON(r.body);
  }

  // Has to come before env, which is built from it. Members are destroyed in reverse order, so the
  // server goes before the directory does.
  TempDir home;
  Env env = isolatedEnv(home);
  DevServer dev;
};

}  // namespace halvern::testing
