// What a public visitor sends cannot steer, smuggle into or exhaust the
// client: raw requests through the stand-in server's ingress to the real
// binary and real local services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "raw_ingress.hpp"

namespace halvern::testing {
namespace {

namespace asio = boost::asio;

struct RawReply {
  int status = 0;
  std::string body;
};

class PublicInputE2E : public RawIngressE2E {
 protected:
  // Starts an HTTP tunnel to the port and returns the ingress port.
  std::unique_ptr<ChildProcess> startTunnel(const std::string& localPort, const std::string& subdomain) {
    auto tunnel = startHalvern({"http", localPort, "--subdomain", subdomain});
    std::string publicURL = waitForwarding(*tunnel);
    EXPECT_FALSE(publicURL.empty()) << tunnel->err();
    useIngress(publicURL);
    return tunnel;
  }

  // Sends the bytes on a new connection and reads the reply.
  RawReply exchange(const std::string& bytes) {
    auto s = connectIngress();
    asio::write(s, asio::buffer(bytes));
    return readReply(s);
  }

  // Reads one reply (the connection may stay open).
  static RawReply readReply(asio::ip::tcp::socket& s) {
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> reply;
    boost::system::error_code ec;
    boost::beast::http::read(s, buffer, reply, ec);
    if (ec) return RawReply{0, "read: " + ec.message()};
    return RawReply{static_cast<int>(reply.result_int()), reply.body()};
  }
};

// A request target that is not origin-form never changes where the request
// goes: it is refused with a 502 and no other local port is contacted.
TEST_F(PublicInputE2E, HostileTargetsNeverLeaveTheConfiguredService) {
  std::string port;
  auto service = startService(kEchoHTTP, {}, port);
  auto tunnel = startTunnel(port, "targets");
  // Another local service the visitor is after: it must never see a connection.
  asio::ip::tcp::acceptor secret(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::string other = "127.0.0.1:" + std::to_string(secret.local_endpoint().port());

  struct Case {
    std::string method, target;
    std::string echoedPath;  // how the path ends at the service; empty: refused with the 502
  };
  const Case cases[] = {
      {"GET", "@" + other + "/secret.txt", ""},
      {"GET", "http://" + other + "/x", ""},
      {"GET", "\\\\" + other + "/x", ""},
      {"GET", "%2F%2F" + other + "/x", ""},
      {"GET", "*", ""},
      {"GET", "//" + other + "/x", other + "/x"},  // a path: stays on the configured service
      {"GET", "/ok#frag", "/ok%23frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = exchange(head(c.method, c.target, "Connection: close\r\n\r\n"));
    if (c.echoedPath.empty()) {
      EXPECT_EQ(r.status, 502);
      EXPECT_EQ(r.body, "invalid request target " + quote(c.target));
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      auto echo = parseJSON(r.body);
      ASSERT_TRUE(echo.ok()) << r.body;
      // (Python's server folds leading slashes, so only the end is compared.)
      EXPECT_TRUE(std::string(echo->at("path").as_string()).ends_with(c.echoedPath)) << echo->at("path");
      EXPECT_EQ(echo->at("headers").as_object().if_contains("Authorization"), nullptr);
    }
  }
  secret.non_blocking(true);
  boost::system::error_code ec;
  secret.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the other local service was contacted";
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

// Headers that concern only the public hop stay there: an upgrade is
// refused, Connection cannot remove trusted headers, and "_" spellings of
// forwarding headers are dropped like the "-" ones.
TEST_F(PublicInputE2E, HopByHopUpgradeAndUnderscoreHeaders) {
  std::string port;
  auto service = startService(kEchoHTTP, {}, port);
  auto tunnel = startTunnel(port, "hops");

  auto upgrade = exchange(head("GET", "/chat", "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
  EXPECT_EQ(upgrade.status, 502);
  EXPECT_EQ(upgrade.body, "protocol upgrade requests cannot be forwarded");

  // The visitor after the refused upgrade gets an ordinary answer with its cookie.
  auto victim =
      exchange(head("GET", "/victim",
                    "Cookie: session=v\r\n"
                    "Connection: close, X-Forwarded-For, X-Custom\r\n"
                    "X-Custom: gone\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nProxy-Connection: keep-alive\r\n"
                    "X_Forwarded_For: 6.6.6.6\r\nX_Real_IP: 6.6.6.6\r\nX-Kept: yes\r\n\r\n"));
  ASSERT_EQ(victim.status, 200) << victim.body;
  auto echo = parseJSON(victim.body);
  ASSERT_TRUE(echo.ok()) << victim.body;
  EXPECT_EQ(echo->at("path").as_string(), "/victim");
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : echo->at("headers").as_object()) seen[toLower(name)] = value.as_string().c_str();
  EXPECT_EQ(seen["cookie"], "session=v");
  EXPECT_EQ(seen["x-forwarded-for"], "127.0.0.1");  // from the provenance, not removed by Connection
  EXPECT_EQ(seen["x-kept"], "yes");
  for (const char* gone :
       {"x-custom", "keep-alive", "te", "proxy-connection", "upgrade", "x_forwarded_for", "x_real_ip"}) {
    EXPECT_EQ(seen.count(gone), 0u) << gone;
  }
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

// A local service that reads whole uploads and never answers.
constexpr const char* kHoldingUploads = R"PY(
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        print("got " + self.path, flush=True)
        time.sleep(3600)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_port, flush=True)
s.serve_forever()
)PY";

// Request bodies held at once are bounded: while two large uploads wait on
// a slow service, one that would go past the budget gets the busy reply.
TEST_F(PublicInputE2E, UploadsBeyondTheBudgetGetTheBusyReply) {
  std::string port;
  auto service = startService(kHoldingUploads, {}, port);
  auto tunnel = startTunnel(port, "uploads");
  auto upload = [&](const std::string& path, std::size_t bytes) {
    auto s = std::make_unique<asio::ip::tcp::socket>(connectIngress());
    std::string request = head("POST", path, "Content-Length: " + std::to_string(bytes) + "\r\n\r\n");
    asio::write(*s, asio::buffer(request));
    std::string body(1 << 20, 'u');
    for (std::size_t sent = 0; sent < bytes; sent += body.size()) {
      asio::write(*s, asio::buffer(body.data(), std::min(body.size(), bytes - sent)));
    }
    return s;
  };
  auto first = upload("/one", 95u << 20);
  auto second = upload("/two", 95u << 20);
  ASSERT_TRUE(service->waitForOutput(
      [](const std::string& out) {
        return out.find("got /one") != std::string::npos && out.find("got /two") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << service->out();
  auto third = upload("/three", 67u << 20);
  auto busy = readReply(*third);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "local HTTP worker capacity exhausted");
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);
}

// A token given on the command line is not left in the process list.
TEST_F(PublicInputE2E, TokensAreNotShownInTheProcessList) {
  auto tunnel = startHalvern({"http", "1", "--subdomain", "hidden"}, "tok");
  ASSERT_FALSE(waitForwarding(*tunnel).empty()) << tunnel->err();
  std::ifstream in("/proc/" + std::to_string(tunnel->pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    std::size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  auto flag = std::find(args.begin(), args.end(), "--token");
  ASSERT_NE(flag, args.end());
  ASSERT_NE(flag + 1, args.end());
  EXPECT_EQ(flag[1], "xxx");
  tunnel->signal(SIGINT);
  EXPECT_EQ(tunnel->wait().exitCode, 0);

  // "login -" takes the token from standard input.
  auto login = runProcess({halvernBinary(), "login", "-", "--server", dev.apiURL()}, env, "from-stdin\n");
  EXPECT_EQ(login.exitCode, 0) << login.err;
  auto saved = readWholeFile(home.path() + "/config/Halvern/config.json");
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find("\"token\": \"from-stdin\""), std::string::npos) << *saved;
}

// A configuration file beside the executable that someone else owns is not
// read: its server would receive the saved token.
TEST_F(PublicInputE2E, APlantedConfigurationFileIsRefused) {
  TempDir shared;
  std::string binary = shared.file("halvern");
  std::filesystem::copy_file(halvernBinary(), binary);
  std::string planted = shared.file("halvern.yaml");
  std::ofstream(planted) << "server: http://127.0.0.1:1\n";
  if (::chown(planted.c_str(), 65534, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "chown needs root here";
  auto saved = runProcess({halvernBinary(), "login", "saved-token", "--server", dev.apiURL()}, env);
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  auto r = runProcess({binary, "services"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "error: refusing to read " + planted + ": it is owned by another user (pass it with --config to use it)\n");
}

}  // namespace
}  // namespace halvern::testing
