#include "api/http_transport.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>

#include "api/reply_body.hpp"
#include "core/alarm.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "net/dial.hpp"
#include "net/net_errors.hpp"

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

using Request = http::request<http::string_body>;
using Parser = http::response_parser<ReplyBody>;

enum class Stage { Writing, AwaitingHeaders, ReadingBody };

bool replayable(const HttpRequest& request) {
  const std::string& m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  for (const auto& [name, value] : request.headers) {
    std::string lower = toLower(name);
    if (lower == "idempotency-key" || lower == "x-idempotency-key") return true;
  }
  return false;
}

bool hasHeader(const HttpRequest& request, std::string_view wanted) {
  for (const auto& [name, value] : request.headers) {
    if (toLower(name) == wanted) return true;
  }
  return false;
}

// A plain request through a proxy goes to the proxy itself, every host on
// one set of connections; anything else is kept per origin (and proxy).
std::string poolKey(const HttpHop& hop) {
  if (!hop.proxy.empty() && !hop.tls) return "proxy " + hop.proxy;
  std::string key = std::string(hop.tls ? "https://" : "http://") + joinHostPort(hop.host, hop.port);
  if (!hop.proxy.empty()) key += " via " + hop.proxy;
  return key;
}

// The request as it goes on the wire. Its body is moved, never copied
// (bodies can be large).
Request buildRequest(HttpRequest& request, const HttpHop& hop, const std::optional<URL>& proxy) {
  Request req;
  req.method_string(request.method);
  bool absoluteForm = proxy && !hop.tls && hop.target != "*";
  req.target(absoluteForm ? "http://" + hop.hostHeader + hop.target : hop.target);
  req.version(11);
  req.set(http::field::host, hop.hostHeader);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (!hop.userinfo.empty() && !hasHeader(request, "authorization")) {
    req.set(http::field::authorization, "Basic " + base64Encode(percentDecode(hop.userinfo, false)));
  }
  if (absoluteForm && !proxy->userinfo.empty()) {
    req.set(http::field::proxy_authorization, "Basic " + base64Encode(percentDecode(proxy->userinfo, false)));
  }
  if (request.body) {
    req.content_length(request.body->size());
    req.body() = std::move(*request.body);
    request.body.reset();
  }
  return req;
}

// The request's start line and fields as they go on the wire. Written with
// the body in one gathered write: Beast's serializer walks a chain of
// buffers field by field, which cost more than the rest of a small request.
std::string headText(const Request& req) {
  std::string out;
  out.reserve(256);
  out.append(req.method_string()).append(" ").append(req.target()).append(" HTTP/1.1\r\n");
  for (const auto& field : req) out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  out += "\r\n";
  return out;
}

// Right after the request is written the reply is almost never there yet:
// a read would find nothing and then wait. Waiting for readability first
// saves that read; Asio arms the wait with an epoll_ctl instead, which costs
// the kernel less than a failed TCP read. Bounded by the exchange's
// deadline like the reads are.
asio::awaitable<void> awaitReply(beast::tcp_stream& stream, Clock::time_point deadline, ErrorCode& ec) {
  auto& socket = stream.socket();
  // The alarm's handler may already be on its way when the wait returns:
  // it then must not touch the socket, which may be gone by the time it runs.
  auto waiting = std::make_shared<bool>(true);
  Alarm limit(socket.get_executor());
  limit.armAt(deadline, [&socket, waiting] {
    if (*waiting) socket.cancel();
  });
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  *waiting = false;
  if (ec == asio::error::operation_aborted && Clock::now() >= deadline) ec = beast::error::timeout;
}

// One request and its reply on an open stream; 1xx replies before the
// final one are skipped.
template <class Stream>
asio::awaitable<void> exchangeOn(Stream& stream, beast::flat_buffer& buffer, Request& req,
                                 std::optional<Parser>& parser, const HttpRequest& request, std::size_t maxBody,
                                 Clock::time_point deadline, Stage& stage, ErrorCode& ec) {
  stage = Stage::Writing;
  if (req.chunked()) {
    // The caller's own Transfer-Encoding: the serializer frames the body.
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    std::string head = headText(req);
    std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(req.body())};
    co_await asio::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return;
  stage = Stage::AwaitingHeaders;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    if (buffer.size() == 0) co_await awaitReply(stream, deadline, ec);
    if (ec) co_return;
  }
  for (int i = 0; i <= kMaxInformationalReplies; ++i) {
    parser.emplace();
    parser->header_limit(kMaxResponseHeaderBytes);
    if (request.bodySink) {
      parser->body_limit(boost::none);
      parser->get().body().sink = &request.bodySink;
    } else {
      parser->body_limit(maxBody);
    }
    if (request.method == "HEAD") parser->skip(true);
    co_await http::async_read_header(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  stage = Stage::ReadingBody;
  if (!parser->is_done()) {
    co_await http::async_read(stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
  }
}

Error exchangeFailure(const ErrorCode& ec, Stage stage, std::size_t maxBody) {
  if (ec == beast::error::timeout) {
    return makeError(std::string("context deadline exceeded (Client.Timeout exceeded while ") +
                     (stage == Stage::ReadingBody ? "reading body)" : "awaiting headers)"));
  }
  if (ec == http::error::body_limit) {
    return Error(
        std::make_shared<ResponseTooLargeError>("reply body exceeds " + std::to_string(maxBody) + " bytes", maxBody));
  }
  return makeError(describeNetError(ec));
}

HttpResponse toResponse(http::response<ReplyBody>& message) {
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  response.statusLine = std::to_string(response.status);
  std::string reason(message.reason());
  if (reason.empty()) reason = std::string(statusText(response.status));
  if (!reason.empty()) response.statusLine += " " + reason;
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body().data);
  return response;
}

}  // namespace

struct HttpTransport::PooledConn {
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

// What the exchange in progress uses, so that ending its context can close it.
struct HttpTransport::InFlight {
  PooledConn* conn = nullptr;
  DialCanceler* canceler = nullptr;
  bool canceled = false;

  void cancel() {
    canceled = true;
    if (canceler) canceler->cancel();
    if (conn) conn->close();
  }
};

HttpTransport::HttpTransport(asio::any_io_executor ex, const HttpClientOptions& options)
    : ex_(std::move(ex)), options_(options) {}

HttpTransport::~HttpTransport() {
  for (auto& [key, conns] : idle_) {
    for (auto& conn : conns) conn->close();
  }
}

std::size_t HttpTransport::idleConnections() const {
  std::size_t n = 0;
  for (const auto& [key, conns] : idle_) n += conns.size();
  return n;
}

std::unique_ptr<HttpTransport::PooledConn> HttpTransport::takeIdle(const std::string& key) {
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

void HttpTransport::putIdle(std::unique_ptr<PooledConn> conn) {
  auto& conns = idle_[conn->key];
  // Drop the stale ones first so the list only holds live connections.
  auto now = Clock::now();
  std::erase_if(conns, [&](const auto& c) {
    bool stale = now - c->idleSince >= options_.idleTimeout;
    if (stale) c->close();
    return stale;
  });
  if (conns.size() >= static_cast<std::size_t>(std::max(0L, options_.maxIdleConnections))) {
    conn->close();
    return;
  }
  conn->lowest().expires_never();
  conn->idleSince = now;
  conns.push_back(std::move(conn));
}

// A new connection to the hop's origin (or its proxy), TLS included; the
// connect timeout, when set, bounds this part alone.
asio::awaitable<Result<std::unique_ptr<HttpTransport::PooledConn>>> HttpTransport::connect(const HttpHop& hop,
                                                                                           const std::string& key,
                                                                                           InFlight& flight) {
  auto conn = std::make_unique<PooledConn>();
  conn->key = key;
  conn->buffer.reserve(kReadBufferBytes);
  if (hop.tls) {
    if (!tls_) tls_ = makeClientTlsContext(!options_.insecureSkipVerify);
    conn->tls.emplace(ex_, *tls_);
  } else {
    conn->plain.emplace(ex_);
  }
  auto connectDeadline = hop.deadline;
  if (options_.connectTimeout.count() > 0) {
    connectDeadline = std::min(connectDeadline, Clock::now() + options_.connectTimeout);
  }
  conn->lowest().expires_at(connectDeadline);

  DialCanceler canceler;
  flight.canceler = &canceler;
  flight.conn = conn.get();
  Error err;
  if (!hop.proxy.empty() && !hop.tls) {
    // Plain requests go to the proxy itself, in absolute form.
    auto proxy = parseURL(hop.proxy);
    if (!proxy) {
      err = proxy.error();
    } else if (proxy->scheme == "https") {
      err = makeError(kHTTPSProxyRefused);
    } else {
      std::string proxyHost = proxy->hostname(), proxyPort = proxy->portOrDefault();
      const std::string direct;  // the proxy itself is dialled directly
      err = co_await dialTcp(conn->lowest(), proxyHost, proxyPort, direct, canceler);
    }
  } else {
    err = co_await dialTcp(conn->lowest(), hop.host, hop.port, hop.proxy, canceler);
  }
  if (!err && conn->tls) err = co_await handshakeTls(*conn->tls, hop.host, !options_.insecureSkipVerify);
  flight.canceler = nullptr;
  flight.conn = nullptr;
  if (err) {
    conn->close();
    co_return err;
  }
  conn->lowest().expires_at(hop.deadline);
  co_return std::move(conn);
}

asio::awaitable<Result<HttpResponse>> HttpTransport::roundTrip(ContextPtr ctx, HttpRequest& request,
                                                               const HttpHop& hop) {
  std::optional<URL> proxy;
  if (!hop.proxy.empty()) {
    auto parsed = parseURL(hop.proxy);
    if (!parsed) co_return parsed.error();
    proxy = *parsed;
  }
  Request req = buildRequest(request, hop, proxy);
  std::string key = poolKey(hop);

  // Ending the context closes whichever connection is in use.
  auto flight = std::make_shared<InFlight>();
  ScopedHook hook(ctx, [flight] { flight->cancel(); });

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (flight->canceled || ctx->done()) co_return contextCanceled();
    auto conn = takeIdle(key);
    if (conn) {
      conn->lowest().expires_at(hop.deadline);
    } else {
      auto fresh = co_await connect(hop, key, *flight);
      if (flight->canceled) co_return contextCanceled();
      if (!fresh) co_return fresh.error();
      conn = std::move(*fresh);
    }

    flight->conn = conn.get();
    Stage stage = Stage::Writing;
    ErrorCode ec;
    std::optional<Parser> parser;
    if (conn->tls) {
      co_await exchangeOn(*conn->tls, conn->buffer, req, parser, request, options_.maxBodyBytes, hop.deadline, stage,
                          ec);
    } else {
      co_await exchangeOn(*conn->plain, conn->buffer, req, parser, request, options_.maxBodyBytes, hop.deadline, stage,
                          ec);
    }
    flight->conn = nullptr;
    if (ec) {
      conn->close();
      if (flight->canceled) co_return contextCanceled();
      bool nothingReceived = stage != Stage::ReadingBody && (!parser || !parser->got_some());
      if (conn->reused && nothingReceived && replayable(request) && ec != beast::error::timeout) continue;
      co_return exchangeFailure(ec, stage, options_.maxBodyBytes);
    }

    auto& message = parser->get();
    HttpResponse response = toResponse(message);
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
