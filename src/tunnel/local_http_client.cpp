#include "tunnel/local_http_client.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <cerrno>
#include <optional>

#include "api/proxy.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "tunnel/http_headers.hpp"

namespace halvern {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Servers send large cookie sets; stay generous like common clients do.
constexpr std::uint32_t kMaxResponseHeaderBytes = 1u << 20;
constexpr int kMaxInformationalReplies = 8;
constexpr auto kRecentlyUsed = std::chrono::milliseconds(500);
// Replies are read in pieces of up to this size (bodies of several MiB would
// otherwise arrive in many small reads).
constexpr std::size_t kReadBufferBytes = 65536;

std::string describe(const ErrorCode& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return "EOF";
  }
  return lowerFirst(ec.message());
}

// A header that would let one request smuggle another into the local
// connection is refused, as the request line's own bytes are. (The "net/http:"
// texts are wire-visible: they reach the public client in the error reply,
// and users and scripts match them.)
Error validateHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!isHTTPToken(name)) {
      return makeError("net/http: invalid header field name " + quote(name));
    }
    for (unsigned char c : value) {
      if ((c < ' ' && c != '\t') || c == 0x7f) {
        return makeError("net/http: invalid header field value for " + quote(name));
      }
    }
  }
  return {};
}

// Request target bytes outside printable ASCII, and "#" (a fragment never
// belongs to a request), are sent percent-encoded.
std::string escapeTarget(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c <= ' ' || c >= 0x7f || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool replayable(const HttpRequest& request) {
  const std::string& m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  for (const auto& [name, value] : request.headers) {
    std::string lower = toLower(name);
    if (lower == "idempotency-key" || lower == "x-idempotency-key") return true;
  }
  return false;
}

}  // namespace

struct LocalHTTPClient::Target {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written
  std::string path;        // origin-form request target
  std::string userinfo;
  std::string key;         // pool key: scheme://host:port
};

struct LocalHTTPClient::TlsState {
  explicit TlsState(bool insecure) : ctx(asio::ssl::context::tls_client) {
    ctx.set_default_verify_paths();
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.set_verify_mode(insecure ? asio::ssl::verify_none : asio::ssl::verify_peer);
  }
  asio::ssl::context ctx;
};

struct LocalHTTPClient::PooledConn {
  std::string key;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  Clock::time_point idleSince;
  bool reused = false;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void close() {
    ErrorCode ec;
    auto& socket = lowest().socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }
  // A kept connection the server has closed (or written to unasked) in the
  // meantime is not reused.
  bool stillUsable() {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    if (!tls && buffer.size() > 0) return false;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return n > 0 && tls.has_value();  // TLS may carry records such as tickets
  }
};

namespace {

using Request = http::request<http::string_body>;
using Parser = http::response_parser<http::string_body>;

enum class Stage { Connecting, Writing, AwaitingHeaders, ReadingBody };

// One request and its reply on an open stream; 1xx replies before the
// final one are skipped.
template <class Stream>
asio::awaitable<void> exchangeOn(Stream& stream, beast::flat_buffer& buffer, Request& req, std::optional<Parser>& parser,
                                 std::size_t maxBody, bool head, Stage& stage, ErrorCode& ec) {
  stage = Stage::Writing;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stage = Stage::AwaitingHeaders;
  for (int i = 0; i <= kMaxInformationalReplies; ++i) {
    parser.emplace();
    parser->header_limit(kMaxResponseHeaderBytes);
    parser->body_limit(maxBody);
    if (head) parser->skip(true);
    co_await http::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  stage = Stage::ReadingBody;
  // An announced length within the limit is allocated once, not grown into.
  if (auto length = parser->content_length(); length && *length <= maxBody) parser->get().body().reserve(*length);
  if (!parser->is_done()) {
    co_await http::async_read(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

LocalHTTPClient::LocalHTTPClient(asio::any_io_executor ex, LocalHTTPClientOptions options)
    : ex_(std::move(ex)), options_(options) {}

LocalHTTPClient::~LocalHTTPClient() {
  for (auto& [key, conns] : idle_) {
    for (auto& conn : conns) conn->close();
  }
}

std::size_t LocalHTTPClient::idleConnections() const {
  std::size_t n = 0;
  for (const auto& [key, conns] : idle_) n += conns.size();
  return n;
}

std::unique_ptr<LocalHTTPClient::PooledConn> LocalHTTPClient::takeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& conns = it->second;
  auto now = Clock::now();
  while (!conns.empty()) {
    auto conn = std::move(conns.back());
    conns.pop_back();
    auto idleFor = now - conn->idleSince;
    // A connection used a moment ago is taken without asking the kernel;
    // one that idled longer is checked for a close by the server.
    if (idleFor < options_.idleTimeout && (idleFor < kRecentlyUsed || conn->stillUsable())) {
      conn->reused = true;
      return conn;
    }
    conn->close();
  }
  return nullptr;
}

void LocalHTTPClient::putIdle(std::unique_ptr<PooledConn> conn) {
  auto& conns = idle_[conn->key];
  // Drop the stale ones first so the list only holds live connections.
  auto now = Clock::now();
  std::erase_if(conns, [&](const auto& c) {
    bool stale = now - c->idleSince >= options_.idleTimeout;
    if (stale) c->close();
    return stale;
  });
  if (conns.size() >= options_.maxIdlePerHost) {
    conn->close();
    return;
  }
  conn->lowest().expires_never();
  conn->idleSince = now;
  conns.push_back(std::move(conn));
}

asio::awaitable<Result<HttpResponse>> LocalHTTPClient::perform(ContextPtr ctx, HttpRequest request) {
  auto url = parseURL(request.url);
  if (!url) co_return makeError(methodTitle(request.method) + " " + quote(request.url) + ": " + url.error().message());
  std::string target = url->path.empty() ? "/" : url->path;
  if (!url->rawQuery.empty() || url->forceQuery) target += "?" + url->rawQuery;
  auto result = co_await send(std::move(ctx), std::move(request), *url, std::move(target));
  co_return result;
}

asio::awaitable<Result<HttpResponse>> LocalHTTPClient::performAt(ContextPtr ctx, HttpRequest request,
                                                                 const URL& origin, std::string_view requestTarget) {
  std::string target;
  if (requestTarget == "*") {
    target = "*";
  } else {
    std::string_view prefix = origin.path;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    target = std::string(prefix) + std::string(requestTarget);
  }
  auto result = co_await send(std::move(ctx), std::move(request), origin, std::move(target));
  co_return result;
}

asio::awaitable<Result<HttpResponse>> LocalHTTPClient::send(ContextPtr ctx, HttpRequest request, const URL& url,
                                                            std::string requestTarget) {
  std::string prefix = methodTitle(request.method) + " " + quote(request.url) + ": ";
  if (Error bad = validateHeaders(request.headers)) co_return makeError(prefix + bad.message());
  if (usesProxy(url, request.url)) {
    // The transfer runs on a worker; ending ctx makes it stop soon after.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    request.abort = abort;
    ScopedHook hook(ctx, [abort] { abort->store(true); });
    auto proxied = co_await performProxied(std::move(request));
    co_return proxied;
  }
  Target target;
  target.tls = url.scheme == "https";
  if (!target.tls && url.scheme != "http") {
    co_return makeError(prefix + "unsupported protocol scheme " + quote(url.scheme));
  }
  target.host = url.hostname();
  if (target.host.empty()) co_return makeError(prefix + "http: no Host in request URL");
  target.port = url.portOrDefault();
  if (target.port.size() > 5 || std::stoul(target.port) > 65535) {
    co_return makeError(prefix + "dial tcp: address " + target.port + ": invalid port");
  }
  target.hostHeader = url.host;
  target.path = escapeTarget(requestTarget);
  target.userinfo = url.userinfo;
  target.key = url.scheme + "://" + target.host + ":" + target.port;
  auto result = co_await performDirect(ctx, request, target);
  if (!result) {
    if (errorAs<ResponseTooLargeError>(result.error())) co_return result;
    co_return makeError(prefix + result.error().message());
  }
  co_return result;
}

// The environment's proxy choice depends only on scheme and host: it is made
// once per local address.
bool LocalHTTPClient::usesProxy(const URL& url, const std::string& text) {
  std::string key = url.scheme + "://" + url.host;
  auto it = proxyChoice_.find(key);
  if (it == proxyChoice_.end()) it = proxyChoice_.emplace(key, !proxyForURL(text).empty()).first;
  return it->second;
}

asio::awaitable<Result<HttpResponse>> LocalHTTPClient::performProxied(HttpRequest request) {
  if (!proxied_) {
    HttpClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
    o.followRedirects = false;
    o.insecureSkipVerify = options_.insecureSkipVerify;
    o.maxIdleConnections = static_cast<long>(options_.maxIdlePerHost);
    o.maxBodyBytes = options_.maxBodyBytes;
    proxied_ = std::make_unique<HttpClient>(o);
    proxiedWorkers_ = std::make_unique<WorkerPool>(4);
  }
  HttpClient* client = proxied_.get();
  auto perform = [client, request = std::move(request)]() -> Result<HttpResponse> { return client->perform(request); };
  auto result = co_await proxiedWorkers_->run(perform);
  co_return result;
}

// The exchange itself: a kept connection when one is live, else a new one;
// a kept connection that fails before any reply byte is retried once on a
// new connection when the request may be sent twice.
asio::awaitable<Result<HttpResponse>> LocalHTTPClient::performDirect(ContextPtr ctx, HttpRequest& request,
                                                                     const Target& target) {
  Request req;
  req.method_string(request.method);
  req.target(target.path);
  req.version(11);
  req.set(http::field::host, target.hostHeader);
  bool hasAuthorization = false;
  for (const auto& [name, value] : request.headers) {
    req.insert(name, value);
    if (toLower(name) == "authorization") hasAuthorization = true;
  }
  if (!target.userinfo.empty() && !hasAuthorization) {
    req.set(http::field::authorization, "Basic " + base64Encode(percentDecode(target.userinfo, false)));
  }
  if (request.body) {
    req.content_length(request.body->size());
    req.body() = std::move(*request.body);  // bodies can be large: never copied
    request.body.reset();
  }
  bool head = request.method == "HEAD";
  auto deadline = Clock::now() + options_.timeout;

  // Ending the context closes whichever connection is in use.
  struct Abort {
    PooledConn* conn = nullptr;
    bool canceled = false;
  };
  auto abort = std::make_shared<Abort>();
  ScopedHook hook(ctx, [abort] {
    abort->canceled = true;
    if (abort->conn) abort->conn->close();
  });

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (abort->canceled || ctx->done()) co_return contextCanceled();
    Stage stage = Stage::Connecting;
    ErrorCode ec;
    auto conn = takeIdle(target.key);
    bool fresh = !conn;
    if (fresh) {
      conn = std::make_unique<PooledConn>();
      conn->key = target.key;
      conn->buffer.reserve(kReadBufferBytes);
      if (target.tls) {
        if (!tls_) tls_ = std::make_unique<TlsState>(options_.insecureSkipVerify);
        conn->tls.emplace(ex_, tls_->ctx);
      } else {
        conn->plain.emplace(ex_);
      }
    }
    abort->conn = conn.get();
    conn->lowest().expires_at(deadline);
    if (fresh) {
      std::string address = joinHostPort(target.host, target.port);
      ErrorCode parseEc;
      auto ip = asio::ip::make_address(target.host, parseEc);
      if (!parseEc) {
        co_await conn->lowest().async_connect(tcp::endpoint(ip, static_cast<unsigned short>(std::stoi(target.port))),
                                              asio::redirect_error(asio::use_awaitable, ec));
      } else {
        tcp::resolver resolver(ex_);
        auto endpoints =
            co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          abort->conn = nullptr;
          if (abort->canceled) co_return contextCanceled();
          co_return makeError("dial tcp: lookup " + target.host + ": " + describe(ec));
        }
        co_await conn->lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        abort->conn = nullptr;
        if (abort->canceled) co_return contextCanceled();
        if (ec == beast::error::timeout) co_return makeError("dial tcp " + address + ": i/o timeout");
        co_return makeError("dial tcp " + address + ": connect: " + describe(ec));
      }
      conn->lowest().socket().set_option(tcp::no_delay(true), ec);
      if (conn->tls) {
        ErrorCode ipEc;
        asio::ip::make_address(target.host, ipEc);
        if (ipEc) SSL_set_tlsext_host_name(conn->tls->native_handle(), target.host.c_str());
        if (!options_.insecureSkipVerify) {
          conn->tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
        }
        co_await conn->tls->async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          abort->conn = nullptr;
          if (abort->canceled) co_return contextCanceled();
          if (ec == beast::error::timeout) co_return makeError("net/http: TLS handshake timeout");
          co_return makeError("tls: " + describe(ec));
        }
      }
    }

    std::optional<Parser> parser;
    if (conn->tls) {
      co_await exchangeOn(*conn->tls, conn->buffer, req, parser, options_.maxBodyBytes, head, stage, ec);
    } else {
      co_await exchangeOn(*conn->plain, conn->buffer, req, parser, options_.maxBodyBytes, head, stage, ec);
    }
    abort->conn = nullptr;
    if (ec) {
      conn->close();
      if (abort->canceled) co_return contextCanceled();
      if (ec == beast::error::timeout) {
        co_return makeError(std::string("context deadline exceeded (Client.Timeout exceeded while ") +
                            (stage == Stage::ReadingBody ? "reading body)" : "awaiting headers)"));
      }
      if (ec == http::error::body_limit) {
        co_return Error(std::make_shared<ResponseTooLargeError>(
            "reply body exceeds " + std::to_string(options_.maxBodyBytes) + " bytes", options_.maxBodyBytes));
      }
      bool nothingReceived = stage != Stage::ReadingBody && (!parser || !parser->got_some());
      if (conn->reused && nothingReceived && replayable(request)) continue;
      co_return makeError(describe(ec));
    }

    auto& message = parser->get();
    HttpResponse response;
    response.status = static_cast<int>(message.result_int());
    response.statusLine = std::to_string(response.status);
    std::string reason(message.reason());
    if (reason.empty()) reason = std::string(statusText(response.status));
    if (!reason.empty()) response.statusLine += " " + reason;
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(message.body());
    // A switched protocol or a reply not read to its end leaves bytes on the
    // connection that belong to nobody else: it is never reused.
    if (response.status != 101 && parser->is_done() && message.keep_alive() && !message.need_eof()) {
      putIdle(std::move(conn));
    } else {
      conn->close();
    }
    co_return response;
  }
  co_return contextCanceled();
}

}  // namespace halvern
