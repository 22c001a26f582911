// The HTTP client's own rules against scripted servers on loopback:
// redirects (and the Authorization rule across hosts), the reply cap, the
// streamed body sink, URL credentials, cancellation, and proxies (plain
// requests in absolute form, HTTPS through CONNECT with credentials).
#include "api/http_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "direct/direct_tls.hpp"
#include "support/event_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_server.hpp"

namespace halvern {
namespace {

using testing::ScriptedServer;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

std::string reply(int status, const std::string& extraHeaders, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string firstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

bool hasHeaderLine(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

// An HTTP proxy that opens CONNECT tunnels to one upstream address (whatever
// the request names) for clients that present the expected credentials, and
// answers 407 to others.
class ConnectProxy {
 public:
  ConnectProxy(asio::io_context& io, std::string credentials, tcp::endpoint upstream)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        credentials_(std::move(credentials)),
        upstream_(upstream) {
    asio::co_spawn(acceptor.get_executor(), acceptLoop(), asio::detached);
  }
  std::string url(const std::string& userinfo) const {
    return "http://" + userinfo + "@127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

  tcp::acceptor acceptor;
  std::vector<std::string> requests;  // the CONNECT requests' heads

 private:
  asio::awaitable<void> acceptLoop() {
    while (true) {
      ErrorCode ec;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    std::string buffer;
    ErrorCode ec;
    std::size_t headEnd = co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head = buffer.substr(0, headEnd);
    requests.push_back(head);
    if (!hasHeaderLine(head, "Proxy-Authorization: Basic " + base64Encode(credentials_))) {
      std::string refused = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(refused), asio::redirect_error(asio::use_awaitable, ec));
      client->close(ec);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    co_await upstream->async_connect(upstream_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string opened = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(opened), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(client->get_executor(), pump(client, upstream), asio::detached);
    asio::co_spawn(client->get_executor(), pump(upstream, client), asio::detached);
  }
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> bytes;
    while (true) {
      ErrorCode ec;
      std::size_t n =
          co_await from->async_read_some(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(bytes.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    ErrorCode ignored;
    from->close(ignored);
    to->close(ignored);
  }

  std::string credentials_;
  tcp::endpoint upstream_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env.unset(name);
    }
    server.start();
    other.start();
    options.timeout = std::chrono::seconds(60);  // generous: TLS under the sanitizers on a busy machine
  }

  Result<HttpResponse> send(HttpRequest request, ContextPtr ctx = nullptr) {
    HttpClient client(io.get_executor(), options);
    if (!ctx) ctx = Context::background(io.get_executor());
    return testing::runAwait(io, client.perform(ctx, std::move(request)));
  }
  static HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
  }
  // The other server under another name of the same machine.
  std::string otherHostURL(const std::string& path) const {
    return "http://localhost:" + std::to_string(other.acceptor.local_endpoint().port()) + path;
  }

  testing::ScopedEnv env;
  asio::io_context io;
  ScriptedServer server{io};
  ScriptedServer other{io};
  HttpClientOptions options;
};

TEST_F(HttpClientTest, RedirectsKeepCredentialsOnTheirHostOnly) {
  server.reply = [&](const std::string& request) {
    std::string target = firstLine(request);
    if (target.find(" /same ") != std::string::npos) return reply(302, "Location: /dir/../final\r\n");
    if (target.find(" /away ") != std::string::npos) return reply(307, "Location: " + otherHostURL("/there") + "\r\n");
    return reply(200, "", "here");
  };
  other.reply = [](const std::string&) { return reply(200, "", "there"); };
  struct Case {
    std::string path;
    std::string body;
    std::string finalRequest;  // first line at the server that answered
    bool authorizationKept;
  } cases[] = {
      {"/same", "here", "GET /final HTTP/1.1", true},
      {"/away", "there", "GET /there HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.url(c.path));
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Kept", "1"}};
    auto out = send(r);
    ASSERT_TRUE(out.ok()) << c.path << ": " << out.error().message();
    EXPECT_EQ(out->body, c.body) << c.path;
    const std::string& last = c.body == "here" ? server.requests.back() : other.requests.back();
    EXPECT_EQ(firstLine(last), c.finalRequest) << c.path;
    EXPECT_EQ(hasHeaderLine(last, "Authorization: Bearer secret"), c.authorizationKept) << last;
    EXPECT_TRUE(hasHeaderLine(last, "X-Kept: 1")) << last;
  }
}

// Credentials never go from https to clear text, not even to their own host
// and port; a client that asks refuses every redirect from https to http.
TEST_F(HttpClientTest, RedirectsFromHTTPSToHTTP) {
  auto identity = generateQUICServerTLS();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  server.tls.emplace(asio::ssl::context::tls_server);
  server.tls->use_certificate_chain(asio::buffer(identity->certificatePEM));
  server.tls->use_private_key(asio::buffer(identity->keyPEM), asio::ssl::context::pem);
  options.insecureSkipVerify = true;  // the certificate is self-made
  const std::string plainSameHost = "http://127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port());
  server.reply = [&](const std::string& request) {
    std::string line = firstLine(request);
    if (line.find(" /same ") != std::string::npos) return reply(302, "Location: " + plainSameHost + "/x\r\n");
    if (line.find(" /away ") != std::string::npos) return reply(302, "Location: " + otherHostURL("/there") + "\r\n");
    return reply(200, "", "secure");
  };
  other.reply = [&](const std::string& request) {
    if (firstLine(request).find(" /up ") != std::string::npos) {
      return reply(302, "Location: " + server.url("/final") + "\r\n");
    }
    return reply(200, "", "there");
  };
  const std::string credentialsRefused = "refusing to send credentials over a redirect to \"" + plainSameHost +
                                         "/x\": it lowers the scheme from https to http";
  struct Case {
    const char* name;
    std::string url;
    std::pair<std::string, std::string> header;
    bool refuseDowngrade;
    std::string want;  // the body, or the error after the request's own name
  } cases[] = {
      {"token to its own host over http",
       server.url("/same"),
       {"Authorization", "Bearer secret"},
       false,
       credentialsRefused},
      {"cookie to its own host over http", server.url("/same"), {"Cookie", "session=1"}, false, credentialsRefused},
      // Another host never gets them: the redirect is followed without them.
      {"token to another host", server.url("/away"), {"Authorization", "Bearer secret"}, false, "there"},
      {"no credentials, downgrade allowed", server.url("/away"), {"X-Plain", "1"}, false, "there"},
      {"no credentials, downgrade refused",
       server.url("/away"),
       {"X-Plain", "1"},
       true,
       "refusing a redirect to \"" + otherHostURL("/there") + "\": it lowers the scheme from https to http"},
      {"http to https, downgrade refused", otherHostURL("/up"), {"X-Plain", "1"}, true, "secure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.refuseSchemeDowngrade = c.refuseDowngrade;
    int acceptedBefore = server.accepted;
    std::size_t otherBefore = other.requests.size();
    HttpRequest r = get(c.url);
    r.headers = {c.header};
    auto out = send(r);
    if (startsWith(c.want, "refusing")) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), "Get \"" + c.url + "\": " + c.want);
      // Nothing went out in clear text.
      EXPECT_EQ(server.accepted, acceptedBefore + 1);
      EXPECT_EQ(other.requests.size(), otherBefore);
    } else {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out->body, c.want);
      EXPECT_FALSE(hasHeaderLine(other.requests.back(), "Authorization: Bearer secret")) << other.requests.back();
    }
  }
}

TEST_F(HttpClientTest, RedirectMethodsAndBodies) {
  server.reply = [&](const std::string& request) {
    std::string line = firstLine(request);
    if (line.find(" /see-other ") != std::string::npos) return reply(303, "Location: /done\r\n");
    if (line.find(" /temporary ") != std::string::npos) return reply(307, "Location: /done\r\n");
    if (line.find(" /found ") != std::string::npos) return reply(302, "Location: /done\r\n");
    return reply(200, "", "done");
  };
  struct Case {
    std::string path;
    std::string finalLine;
    bool bodyRepeated;
  } cases[] = {
      {"/see-other", "GET /done HTTP/1.1", false},
      {"/found", "GET /done HTTP/1.1", false},
      {"/temporary", "POST /done HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    HttpRequest r = get(server.url(c.path));
    r.method = "POST";
    r.body = "payload";
    r.headers = {{"Content-Type", "text/plain"}};
    auto out = send(r);
    ASSERT_TRUE(out.ok()) << c.path << ": " << out.error().message();
    const std::string& last = server.requests.back();
    EXPECT_EQ(firstLine(last), c.finalLine) << c.path;
    EXPECT_EQ(last.ends_with("\r\n\r\npayload"), c.bodyRepeated) << last;
    EXPECT_EQ(hasHeaderLine(last, "Content-Type: text/plain"), c.bodyRepeated) << last;
  }
}

TEST_F(HttpClientTest, RedirectLimitsAndSchemes) {
  server.reply = [&](const std::string& request) {
    std::string line = firstLine(request);
    if (line.find(" /ftp ") != std::string::npos) return reply(301, "Location: ftp://127.0.0.1/file\r\n");
    return reply(302, "Location: /loop\r\n");
  };
  auto ftp = send(get(server.url("/ftp")));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().message(), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");

  auto loop = send(get(server.url("/loop")));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "Get \"" + server.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.requests.size(), 1u + 11u);

  // Without following, the redirect itself is the reply.
  options.followRedirects = false;
  auto kept = send(get(server.url("/loop")));
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/loop");
}

TEST_F(HttpClientTest, ReplyCapHoldsForAnnouncedAndChunkedBodies) {
  options.maxBodyBytes = 16;
  server.reply = [](const std::string& request) {
    if (request.find(" /chunked ") != std::string::npos) {
      return std::string(
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
    }
    return reply(200, "", std::string(request.find(" /over ") != std::string::npos ? 17 : 16, 'b'));
  };
  ASSERT_TRUE(send(get(server.url("/exact"))).ok());
  for (const char* path : {"/over", "/chunked"}) {
    auto out = send(get(server.url(path)));
    ASSERT_FALSE(out.ok()) << path;
    auto* tooLarge = errorAs<ResponseTooLargeError>(out.error());
    ASSERT_NE(tooLarge, nullptr) << out.error().message();
    EXPECT_EQ(tooLarge->limit, 16u);
    EXPECT_EQ(out.error().message(), "Get \"" + server.url(path) + "\": reply body exceeds 16 bytes");
  }
}

TEST_F(HttpClientTest, ABodySinkTakesSuccessfulBodiesWithoutTheCap) {
  options.maxBodyBytes = 4;
  server.reply = [](const std::string& request) {
    if (request.find(" /missing ") != std::string::npos) return reply(404, "", "not here at all");
    return reply(200, "", std::string(100000, 'd'));
  };
  std::string received;
  HttpRequest r = get(server.url("/file"));
  r.bodySink = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto whole = send(r);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(received, std::string(100000, 'd'));
  EXPECT_EQ(whole->body, "");

  received.clear();
  r.url = server.url("/missing");
  auto missing = send(r);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(received, "");

  // A sink that has had enough ends the transfer.
  r.url = server.url("/file");
  r.bodySink = [&](std::string_view) { return false; };
  EXPECT_FALSE(send(r).ok());
}

TEST_F(HttpClientTest, ARequestGoesOutAsItsStartLineFieldsAndBody) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string wire;  // after the Host line
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port()) + "\r\n";
  const std::vector<Case> cases = {
      {"no body", "GET", {{"Accept", "*/*"}}, std::nullopt, "Accept: */*\r\n\r\n"},
      {"the values of one name go together, in their order",
       "POST",
       {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}},
       "body",
       "X-A: 1\r\nX-A: 3\r\nX-B: 2\r\nContent-Length: 4\r\n\r\nbody"},
      {"an empty body is announced", "PUT", {}, "", "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    HttpRequest request = get(server.url("/p?q=1"));
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    ASSERT_TRUE(send(std::move(request)).ok()) << c.name;
    EXPECT_EQ(server.requests.back(), c.method + " /p?q=1 HTTP/1.1\r\n" + host + c.wire) << c.name;
  }
}

TEST_F(HttpClientTest, URLCredentialsBecomeBasicAuthorizationUnlessRefused) {
  std::string url = "http://us%40er:pw@127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port()) + "/";
  ASSERT_TRUE(send(get(url)).ok());
  EXPECT_TRUE(hasHeaderLine(server.requests.back(), "Authorization: Basic " + base64Encode("us@er:pw")))
      << server.requests.back();

  options.allowURLCredentials = false;
  auto refused = send(get(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Get \"" + url + "\": credentials in the URL are not allowed");
  EXPECT_EQ(server.requests.size(), 1u);
}

TEST_F(HttpClientTest, CancellationEndsTheExchangeWhereverItStands) {
  // The request's arrival ends its context: at the server, which never
  // answers, or at a proxy that never answers the CONNECT.
  ContextPtr ctx;
  server.reply = [&](const std::string&) {
    ctx->cancel();
    return std::string();
  };
  tcp::acceptor silentProxy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  silentProxy.async_accept([&](const ErrorCode& ec, tcp::socket s) {
    if (!ec) held.push_back(std::move(s));
    ctx->cancel();
  });
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(silentProxy.local_endpoint().port()));
  for (const std::string& url : {server.url("/"), std::string("https://upstream.test/")}) {
    ctx = Context::withCancel(Context::background(io.get_executor()));
    auto out = send(get(url), ctx);
    ASSERT_FALSE(out.ok()) << url;
    EXPECT_EQ(out.error().message(), "Get \"" + url + "\": context canceled") << url;
  }
}

TEST_F(HttpClientTest, PlainRequestsGoToTheProxyInAbsoluteFormWithItsCredentials) {
  env.set("HTTP_PROXY", "http://agent:s%3Acret@127.0.0.1:" + std::to_string(server.acceptor.local_endpoint().port()));
  auto out = send(get("http://upstream.test:8080/a?b=1"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(server.requests.size(), 1u);
  const std::string& seen = server.requests[0];
  EXPECT_EQ(firstLine(seen), "GET http://upstream.test:8080/a?b=1 HTTP/1.1");
  EXPECT_TRUE(hasHeaderLine(seen, "Host: upstream.test:8080")) << seen;
  EXPECT_TRUE(hasHeaderLine(seen, "Proxy-Authorization: Basic " + base64Encode("agent:s:cret"))) << seen;
}

TEST_F(HttpClientTest, HTTPSGoesThroughTheProxysTunnelWithCredentials) {
  auto identity = generateQUICServerTLS();
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  server.tls.emplace(asio::ssl::context::tls_server);
  server.tls->use_certificate_chain(asio::buffer(identity->certificatePEM));
  server.tls->use_private_key(asio::buffer(identity->keyPEM), asio::ssl::context::pem);
  ConnectProxy proxy(io, "agent:s@cret", server.acceptor.local_endpoint());
  options.insecureSkipVerify = true;  // the upstream's certificate is self-made

  struct Case {
    std::string userinfo;
    std::string error;  // empty: the reply arrives
  } cases[] = {
      {"agent:s%40cret", ""},
      {"agent:wrong", "Get \"https://upstream.test/x\": proxyconnect tcp: 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    env.set("https_proxy", proxy.url(c.userinfo));
    auto out = send(get("https://upstream.test/x"));
    ASSERT_FALSE(proxy.requests.empty());
    EXPECT_EQ(firstLine(proxy.requests.back()), "CONNECT upstream.test:443 HTTP/1.1");
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out->body, "ok");
      EXPECT_EQ(firstLine(server.requests.back()), "GET /x HTTP/1.1");
      EXPECT_TRUE(hasHeaderLine(server.requests.back(), "Host: upstream.test")) << server.requests.back();
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  EXPECT_EQ(server.requests.size(), 1u);
}

}  // namespace
}  // namespace halvern
