// The tunnel's local HTTP client against a scripted server on loopback:
// kept connections, a kept connection the server closed, refused header
// values, the body limit, time limit, cancellation, 1xx replies and TLS.
#include "tunnel/local_http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>

#include "direct/direct_tls.hpp"
#include "support/event_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"

namespace halvern {
namespace {

using testing::ScriptedServer;

// Holds the event loop, the scripted server and the client options that the tests share. Client
// and server run on the same loop, so neither advances except while send or runUntil drives it.
// Tests set options before they build a client, and io is declared before server so that it is
// destroyed after it.
class LocalHTTPClientTest : public ::testing::Test {
 protected:
  LocalHTTPClientTest() { server.start(); }

  Result<HttpResponse> send(LocalHTTPClient& client, HttpRequest request, ContextPtr ctx = nullptr) {
    if (!ctx) ctx = Context::background(io.get_executor());
    // This placeholder remains if the coroutine never finishes, so a stalled exchange gives the
    // caller an error as well as the failed expectation below.
    Result<HttpResponse> out = makeError("not run");
    bool finished =
        testing::runOnLoop(io, [&]() -> asio::awaitable<void> { out = co_await client.perform(ctx, request); });
    EXPECT_TRUE(finished);
    return out;
  }
  // Runs the loop's handlers one by one until pred holds (generous deadline).
  bool runUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      // A loop that has run out of work counts as stopped, and without restart the next run call
      // would return at once.
      io.restart();
      io.run_one_until(deadline);
    }
    // Asked once more, so a condition met by the very last handler still counts.
    return pred();
  }
  HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
  }

  asio::io_context io;
  ScriptedServer server{io};
  LocalHTTPClientOptions options;
};

TEST_F(LocalHTTPClientTest, KeepsOneConnectionAcrossRequestsAndSendsTheRequestAsGiven) {
  LocalHTTPClient client(io.get_executor(), options);
  for (int i = 0; i < 3; ++i) {
    // The raw space in the path is intended: the request must go out as "/a%20b?q=1".
    auto r = send(client, get(server.url("/a b?q=1")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->statusLine, "200 OK");
    EXPECT_EQ(r->body, "ok");
  }
  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/p");
  post.headers = {{"X-One", "1"}, {"X-Empty", ""}};
  // Set explicitly to an empty body: the GETs above leave the body alone and send no
  // Content-Length, whereas this request must send "Content-Length: 0".
  post.body = "";
  ASSERT_TRUE(send(client, post).ok());
  // Three GETs and one POST share a single accepted connection, which then waits idle in the
  // client.
  EXPECT_EQ(server.accepted, 1);
  EXPECT_EQ(client.idleConnections(), 1u);
  ASSERT_EQ(server.requests.size(), 4u);
  std::string port = std::to_string(server.acceptor.local_endpoint().port());
  EXPECT_EQ(server.requests[0], "GET /a%20b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  // Compared in full, so a header added by the client itself would fail. Host comes first, then
  // the caller's headers in the given order, the empty one included.
  EXPECT_EQ(server.requests[3],
            "POST /p HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-One: 1\r\nX-Empty: \r\nContent-Length: 0\r\n\r\n");
}

TEST_F(LocalHTTPClientTest, AKeptConnectionTheServerClosedIsReplacedForRepeatableRequests) {
  server.closeAfterReply = true;
  LocalHTTPClient client(io.get_executor(), options);
  ASSERT_TRUE(send(client, get(server.url())).ok());
  // The server has closed its end before the next request goes out.
  ASSERT_TRUE(runUntil([&] { return server.closed >= 1; }));
  auto r = send(client, get(server.url()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The first connection plus its replacement; the caller sees no error from the dead one.
  EXPECT_EQ(server.accepted, 2);
}

// A connection is kept only when nothing but the next reply can follow on
// it: not after "Connection: close", and never after a switched protocol,
// whose bytes would reach the next visitor's request.
TEST_F(LocalHTTPClientTest, ClosingAndSwitchingRepliesAreNotKept) {
  struct Case {
    const char* reply;
    int status;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server.reply = [&c](const std::string&) { return std::string(c.reply); };
    // The server's count runs on across cases while each case has a new client, so only the
    // difference means anything.
    int acceptedBefore = server.accepted;
    LocalHTTPClient client(io.get_executor(), options);
    auto r = send(client, get(server.url()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(client.idleConnections(), 0u);
    ASSERT_TRUE(send(client, get(server.url())).ok());
    // Two sends must open two connections; a difference of one would mean that the first was
    // reused.
    EXPECT_EQ(server.accepted, acceptedBefore + 2);
  }
}

// Requests for a session go to the configured origin: its path prefix, then
// the target as the public side sent it.
TEST_F(LocalHTTPClientTest, RequestsAtAnOriginKeepItsPrefix) {
  LocalHTTPClient client(io.get_executor(), options);
  auto origin = parseURL(server.url("/app//"));
  ASSERT_TRUE(origin.ok());
  // The origin's trailing slashes are trimmed before joining, so "/app//" and "/x?y=1" give
  // "/app/x?y=1". A target such as "//other.example/x" stays a path below the prefix and does not
  // change the host. "*" is no path and goes out without the prefix.
  struct Case {
    const char* method;
    const char* target;
    const char* requestLine;
  } cases[] = {
      {"GET", "/x?y=1", "GET /app/x?y=1 HTTP/1.1"},
      {"GET", "//other.example/x", "GET /app//other.example/x HTTP/1.1"},
      {"OPTIONS", "*", "OPTIONS * HTTP/1.1"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = "named in errors only";
    Result<HttpResponse> out = makeError("not run");
    ASSERT_TRUE(testing::runOnLoop(io, [&]() -> asio::awaitable<void> {
      out = co_await client.performAt(Context::background(io.get_executor()), request, *origin, c.target);
    }));
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_FALSE(server.requests.empty());
    // Only the text up to the first line break is compared, since the headers are not the subject
    // here.
    EXPECT_EQ(server.requests.back().substr(0, server.requests.back().find("\r\n")), c.requestLine);
  }
}

TEST_F(LocalHTTPClientTest, RequestsThatCouldSplitAreRefusedBeforeAnythingIsSent) {
  LocalHTTPClient client(io.get_executor(), options);
  // Line breaks and NUL are refused in values, a space or an empty string in names. The NUL case
  // passes its length of 3, because a plain literal would end at the NUL and become a valid "a".
  struct Case {
    std::pair<std::string, std::string> header;
    std::string error;
  } cases[] = {
      {{"X-Evil", "a\r\nX-Injected: 1"}, "net/http: invalid header field value for \"X-Evil\""},
      {{"X-Nul", std::string("a\0b", 3)}, "net/http: invalid header field value for \"X-Nul\""},
      {{"Bad Name", "v"}, "net/http: invalid header field name \"Bad Name\""},
      {{"", "v"}, "net/http: invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.url("/x"));
    r.headers = {c.header};
    auto out = send(client, r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Get \"" + server.url("/x") + "\": " + c.error);
  }
  // A tab is legal inside a value, so the check must not refuse control characters wholesale.
  HttpRequest tab = get(server.url());
  tab.headers = {{"X-Tab", "a\tb"}};
  EXPECT_TRUE(send(client, tab).ok());
  // The one request is the tab case: the four refused ones never reached the server.
  EXPECT_EQ(server.requests.size(), 1u);
}

TEST_F(LocalHTTPClientTest, BodyLimit) {
  options.maxBodyBytes = 10;
  server.reply = [](const std::string& request) {
    // With a limit of 10, a body of 10 bytes must pass and one of 11 must fail, so the limit is
    // inclusive.
    std::string body(request.find("/over") != std::string::npos ? 11 : 10, 'b');
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  LocalHTTPClient client(io.get_executor(), options);
  auto exact = send(client, get(server.url("/exact")));
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 10u);
  auto over = send(client, get(server.url("/over")));
  ASSERT_FALSE(over.ok());
  // The failure has its own type, so callers can tell it from a transport error and read the limit
  // without parsing the message.
  auto* tooLarge = errorAs<ResponseTooLargeError>(over.error());
  ASSERT_NE(tooLarge, nullptr) << over.error().message();
  EXPECT_EQ(tooLarge->limit, 10u);
}

TEST_F(LocalHTTPClientTest, TimeLimitAndCancellationEndAnExchangeWithoutReply) {
  // An empty reply leaves the client waiting for headers, which is the phase the expected message
  // names.
  server.reply = [](const std::string&) { return std::string(); };
  options.timeout = std::chrono::milliseconds(200);
  LocalHTTPClient client(io.get_executor(), options);
  auto late = send(client, get(server.url()));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(),
            "Get \"" + server.url() + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Long enough that the time limit cannot be what ends the second exchange.
  options.timeout = std::chrono::seconds(60);
  LocalHTTPClient patient(io.get_executor(), options);
  auto ctx = Context::background(io.get_executor());
  auto canceled = Context::withCancel(ctx);
  // The request's arrival at the server ends its context.
  server.reply = [&](const std::string&) {
    canceled->cancel();
    return std::string();
  };
  auto out = send(patient, get(server.url()), canceled);
  ASSERT_FALSE(out.ok());
  // Cancellation is reported without the Client.Timeout suffix that the time limit adds.
  EXPECT_EQ(out.error().message(), "Get \"" + server.url() + "\": context canceled");
}

TEST_F(LocalHTTPClientTest, InformationalRepliesAndHeadAnswers) {
  server.reply = [](const std::string& request) {
    // A HEAD reply may announce a length but carries no body. A client that waited for the 100
    // bytes would hang.
    if (request.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // The interim and the final reply arrive together, so the client must skip the first and go on
    // parsing from the bytes that follow it.
    return std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx");
  };
  LocalHTTPClient client(io.get_executor(), options);
  auto r = send(client, get(server.url()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "x");
  HttpRequest head = get(server.url());
  head.method = "HEAD";
  auto h = send(client, head);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->body, "");
  ASSERT_TRUE(send(client, get(server.url())).ok());  // the HEAD left the connection usable
  // Three requests on one connection: neither the interim reply nor the announced HEAD length left
  // the reader out of step.
  EXPECT_EQ(server.accepted, 1);
}

TEST_F(LocalHTTPClientTest, TransportErrorsNameMethodURLAndCause) {
  LocalHTTPClient client(io.get_executor(), options);
  // Relies on nothing listening on loopback port 1, so that the connect is refused.
  HttpRequest r = get("http://127.0.0.1:1/x");
  r.method = "DELETE";
  auto refused = send(client, r);
  ASSERT_FALSE(refused.ok());
  // The method appears with only its first letter in upper case: "DELETE" becomes "Delete".
  EXPECT_EQ(refused.error().message(),
            "Delete \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
  // 70000 exceeds the highest port, 65535, so the error concerns the address and not a failed
  // connect.
  auto port = send(client, get("http://127.0.0.1:70000/"));
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().message(), "Get \"http://127.0.0.1:70000/\": dial tcp: address 70000: invalid port");
  auto scheme = send(client, get("ftp://127.0.0.1/"));
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

TEST_F(LocalHTTPClientTest, AProxyFromTheEnvironmentCarriesRequestsToOtherHosts) {
  // The scripted server plays the proxy; nothing is sent to the address in
  // the URL itself.
  testing::ScopedEnv env;
  env.set("HTTP_PROXY", server.url());
  // The lower-case spelling and both exclusion lists are cleared, so settings of the machine
  // running the test cannot change the route. This happens before the client is built, whenever it
  // reads them.
  env.unset("http_proxy");
  env.unset("NO_PROXY");
  env.unset("no_proxy");
  LocalHTTPClient client(io.get_executor(), options);
  auto r = send(client, get("http://192.0.2.10:8080/x?y=1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(server.requests.size(), 1u);
  // A proxy needs the absolute URL in the request line to know the destination; a direct request,
  // like the one below, carries only the path. Calling rfind with position 0 tests for a prefix.
  EXPECT_EQ(server.requests[0].rfind("GET http://192.0.2.10:8080/x?y=1 HTTP/1.1\r\n", 0), 0u) << server.requests[0];
  // Loopback never goes through the proxy.
  ASSERT_TRUE(send(client, get(server.url("/direct"))).ok());
  // NO_PROXY is unset, so the exemption for loopback comes from the client itself.
  EXPECT_EQ(server.requests.back().rfind("GET /direct HTTP/1.1\r\n", 0), 0u) << server.requests.back();
}

TEST_F(LocalHTTPClientTest, LocalHTTPSIsVerifiedUnlessTheSessionSkipsIt) {
  // A certificate generated on the spot, which the verifying client must reject and the skipping
  // client must accept.
  auto identity = generateQUICServerTLS();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  server.tls.emplace(asio::ssl::context::tls_server);
  server.tls->use_certificate_chain(asio::buffer(identity->certificatePEM));
  server.tls->use_private_key(asio::buffer(identity->keyPEM), asio::ssl::context::pem);

  LocalHTTPClient verifying(io.get_executor(), options);
  auto refused = send(verifying, get(server.url()));
  ASSERT_FALSE(refused.ok());
  // Only the "tls: " marker is checked, which leaves the detailed reason free to vary.
  EXPECT_NE(refused.error().message().find("tls: "), std::string::npos) << refused.error().message();

  options.insecureSkipVerify = true;
  LocalHTTPClient skipping(io.get_executor(), options);
  for (int i = 0; i < 2; ++i) {
    auto r = send(skipping, get(server.url()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(server.accepted, 2);  // one refused by the verifying client, one kept
}

}  // namespace
}  // namespace halvern
