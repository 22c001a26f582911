// The stand-in server as a front door: what a public client sees on the wire
// through an HTTP tunnel (lengths, interim replies, large headers, repeated
// headers), and what the server reports about sessions and agents.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>

#include "core/strings.hpp"
#include "raw_ingress.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;

// HEAD / answers with the length a GET would have; /204 and /304 answer
// without a body; /cookies sets two cookies whose values hold commas and
// flags; every other request is answered with the length of its body and of
// its X-Big header.
constexpr const char* kFrontDoorService = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, status, headers, body=b""):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def do_HEAD(self):
        self.reply(200, [("Content-Type", "text/plain"), ("Content-Length", "1234")])
    def do_GET(self):
        if self.path == "/204":
            return self.reply(204, [])
        if self.path == "/304":
            return self.reply(304, [("ETag", '"v1"')])
        if self.path == "/cookies":
            return self.reply(200, [("Set-Cookie", "a=1; HttpOnly; Path=/"),
                                    ("Set-Cookie", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"),
                                    ("Content-Length", "2")], b"ok")
        self.do_POST()
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = ("%d %d" % (len(self.rfile.read(n)), len(self.headers.get("X-Big", "")))).encode()
        self.reply(200, [("Content-Length", str(len(body)))], body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_port, flush=True)
s.serve_forever()
)PY";

// A reply as it came on the wire.
struct WireReply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string rest;                                          // everything after the head

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

WireReply parseWire(const std::string& bytes) {
  WireReply r;
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.rest = bytes;
    return r;
  }
  auto lines = split(bytes.substr(0, end), '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (i == 0) {
      r.statusLine = line;
      continue;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos)
      r.headers.emplace_back(toLower(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  r.rest = bytes.substr(end + 4);
  return r;
}

class FrontDoorE2E : public RawIngressE2E {
 protected:
  void startTunnel() {
    service_ = startService(kFrontDoorService, {}, servicePort_);
    tunnel_ = startHalvern({"http", servicePort_, "--subdomain", "door"});
    std::string publicURL = waitForwarding(*tunnel_);
    ASSERT_FALSE(publicURL.empty()) << tunnel_->err();
    useIngress(publicURL);
  }

  // Reads into `got` until `done` holds, the peer closes, or a generous
  // deadline passes; a reset is recorded in `got` as "<reset>".
  static void readUntil(asio::ip::tcp::socket& s, std::string& got,
                        const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char chunk[16384];
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(s.native_handle(), chunk, sizeof chunk, 0);
      if (n < 0) got += "<reset>";
      if (n <= 0) return;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static bool never(const std::string&) { return false; }

  // Sends the bytes on a new connection and reads until the server closes it.
  WireReply exchange(const std::string& bytes) {
    auto s = connectIngress();
    asio::write(s, asio::buffer(bytes));
    std::string got;
    readUntil(s, got, never);
    return parseWire(got);
  }

  std::unique_ptr<ChildProcess> service_, tunnel_;
  std::string servicePort_;
};

// Replies without a body keep the length that belongs to them and get none
// added; the public client reads the next reply where it begins.
TEST_F(FrontDoorE2E, BodylessRepliesCarryTheRightLength) {
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  struct Case {
    std::string method, target, status;
    std::vector<std::string> contentLength;
  };
  const Case cases[] = {
      {"HEAD", "/file", "HTTP/1.1 200 OK", {"1234"}},
      {"GET", "/204", "HTTP/1.1 204 No Content", {}},
      {"GET", "/304", "HTTP/1.1 304 Not Modified", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = exchange(head(c.method, c.target, "Connection: close\r\n\r\n"));
    EXPECT_EQ(r.statusLine, c.status);
    EXPECT_EQ(r.values("content-length"), c.contentLength);
    EXPECT_EQ(r.rest, "");
  }
  // On one kept connection: HEAD, then a GET whose reply must not be read as
  // the HEAD's missing body.
  auto s = connectIngress();
  asio::write(s, asio::buffer(head("HEAD", "/file", "\r\n") + head("GET", "/x", "Connection: close\r\n\r\n")));
  std::string got;
  readUntil(s, got, never);
  auto first = parseWire(got);
  EXPECT_EQ(first.statusLine, "HTTP/1.1 200 OK");
  auto second = parseWire(first.rest);
  EXPECT_EQ(second.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(second.rest, "0 0");
}

// A client that asks before uploading gets its 100 Continue; the local
// service sees the body once and no Expect of its own.
TEST_F(FrontDoorE2E, ExpectContinueIsAnsweredBeforeTheBody) {
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  auto s = connectIngress();
  asio::write(s, asio::buffer(head("POST", "/upload",
                                   "Content-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")));
  std::string got;
  readUntil(s, got, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("hello")));
  got.clear();
  readUntil(s, got, never);
  auto r = parseWire(got);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.rest, "5 0");
}

// Large request headers pass; beyond the limit the client reads a 431
// instead of losing the connection.
TEST_F(FrontDoorE2E, LargeRequestHeadersPassAndHugeOnesGet431) {
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  struct Case {
    std::size_t size;
    std::string status, body;
  };
  const Case cases[] = {
      {20000, "HTTP/1.1 200 OK", "0 20000"},
      {60000, "HTTP/1.1 200 OK", "0 60000"},
      {100000, "HTTP/1.1 431 Request Header Fields Too Large", "request header fields too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = exchange(head("GET", "/big", "X-Big: " + std::string(c.size, 'h') + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.statusLine, c.status);
    EXPECT_EQ(r.rest, c.body);
  }
}

// A body whose channel message would pass what the client reads in one
// message is answered 413 at the door and never sent: the tunnel stays up
// and serves the next request. A declared length is refused before the
// body is read (and before a 100 Continue); a chunked body once it passes.
TEST_F(FrontDoorE2E, BodiesTheChannelCannotCarryGet413AndTheTunnelStaysUp) {
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  constexpr std::size_t kBody = 96u << 20;  // 128 MiB in base64 alone
  struct Case {
    std::string name, lines;
    bool chunked;
  };
  const Case cases[] = {
      {"declared", "Content-Length: " + std::to_string(kBody) + "\r\n\r\n", false},
      {"declared, asking first", "Content-Length: " + std::to_string(kBody) + "\r\nExpect: 100-continue\r\n\r\n",
       false},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connectIngress();
    asio::write(s, asio::buffer(head("POST", "/upload", c.lines)));
    if (c.chunked) {
      std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
      boost::system::error_code ec;
      for (std::size_t sent = 0; sent < kBody && !ec; sent += 1 << 20) asio::write(s, asio::buffer(chunk), ec);
      asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
    }
    std::string got;
    readUntil(s, got, never);
    auto r = parseWire(got);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(r.rest, "request body too large\n");
  }
  auto next = exchange(head("POST", "/after", "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.rest, "5 0");
  EXPECT_EQ(tunnel_->err().find("connection lost"), std::string::npos) << tunnel_->err();
}

// Each cookie reaches the public client as the service set it, commas and
// flags included, one Set-Cookie line each.
TEST_F(FrontDoorE2E, EveryCookieArrivesIntact) {
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  auto r = exchange(head("GET", "/cookies", "Connection: close\r\n\r\n"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.values("set-cookie"),
            (std::vector<std::string>{"a=1; HttpOnly; Path=/", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}));
  EXPECT_EQ(r.rest, "ok");
}

// `status` shows the agents that are connected now.
TEST_F(FrontDoorE2E, StatusReportsTheConnectedAgents) {
  auto status = [&] {
    return runProcess({halvernBinary(), "status", "--server", dev.apiURL(), "--token", "tok"}, env).out;
  };
  EXPECT_NE(status().find("Agent: offline\nConnected sessions: 0\n"), std::string::npos) << status();
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  EXPECT_NE(status().find("Agent: online\nConnected sessions: 1\nHTTP tunnels: 1/5\n"), std::string::npos) << status();
  tunnel_->signal(SIGINT);
  EXPECT_EQ(tunnel_->wait().exitCode, 0);
  // The server sees the channel end a moment after the process does.
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    last = status();
  } while (last.find("Agent: offline") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(last.find("Agent: offline\nConnected sessions: 0\n"), std::string::npos) << last;
}

// A server that starts again never hands out the session or tunnel IDs of
// its last run: clients still hold them and offer them again.
TEST_F(FrontDoorE2E, IDsOfOneRunNeverComeBackInTheNext) {
  auto idsOn = [&](DevServer& server) -> std::pair<std::string, std::string> {
    auto tunnel =
        std::make_unique<ChildProcess>(std::vector<std::string>{halvernBinary(), "http", "1", "--subdomain", "ids",
                                                                "--server", server.apiURL(), "--token", "tok"},
                                       env);
    EXPECT_FALSE(waitForwarding(*tunnel).empty()) << tunnel->err();
    auto agents = parseJSON(server.testRequest("GET", "/_test/agents"));
    auto list = fetch(server.apiURL() + "/v1/tunnels", "GET", "", {{"Authorization", "Bearer tok"}});
    auto tunnels = parseJSON(list.body);
    tunnel->signal(SIGINT);
    EXPECT_EQ(tunnel->wait().exitCode, 0);
    if (!agents.ok() || agents->as_array().empty() || !tunnels.ok() || tunnels->at("http").as_array().empty()) {
      ADD_FAILURE() << "no session or tunnel listed";
      return {};
    }
    return {std::string(agents->as_array()[0].at("session_id").as_string()),
            std::string(tunnels->at("http").as_array()[0].at("id").as_string())};
  };
  auto first = idsOn(dev);
  DevServer next;
  auto second = idsOn(next);
  EXPECT_FALSE(first.first.empty());
  EXPECT_NE(first.first, second.first);
  EXPECT_NE(first.second, second.second);
}

}  // namespace
}  // namespace halvern::testing
