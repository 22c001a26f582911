/*
 * Serves the metrics routes over HTTP on either a TCP or a Unix-domain listener.
 * MetricsServer::start binds at once and spawns an accept loop, which in turn spawns one coroutine
 * per connection; each request is turned into a reply by answerMetricsRequest, which knows nothing
 * of sockets. The routes and the connection count are shared by these coroutines through one
 * Shared object. Everything hangs on a child context: ending it closes the listener and the open
 * connections through hooks, and the destructor cancels it.
 */
#include "metrics/metrics_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/deadline.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "metrics/exposition.hpp"

namespace halvern {

namespace {

namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;

// A scraper keeps its connection between scrapes; an idle one is closed
// after this, and no more than kMaxConnections are served at a time.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxConnections = 16;
// Bounds what one client can make the parser hold, as a longer header fails the read and closes
// the connection.
constexpr std::size_t kHeaderLimit = 8 * 1024;

// Owned jointly by the accept loop and each connection, so the routes outlive whichever ends
// first. The counter is neither atomic nor locked: these coroutines must not run in parallel.
struct Shared {
  MetricsRoutes routes;
  std::size_t connections = 0;
};

template <typename Socket>
asio::awaitable<void> serveConnection(ContextPtr ctx, std::shared_ptr<Shared> shared, Socket socket) {
  ++shared->connections;
  // Gives the slot back however the coroutine ends, by a break, an exception or destruction of its
  // frame.
  struct Count {
    Shared& shared;
    ~Count() { --shared.connections; }
  } count{*shared};
  // Shared because the context hook and the deadline's abort hold copies of close, which need a
  // live socket to act on.
  auto sock = std::make_shared<Socket>(std::move(socket));
  auto close = [sock] {
    ErrorCode ignored;
    sock->close(ignored);
  };
  auto hook = ctx->onDone(close);
  // Lives across requests: bytes read past the end of one request are the start of the next and
  // must not be dropped.
  boost::beast::flat_buffer buffer;
  while (!ctx->done()) {
    // A parser takes a single message, so each round needs a new one. With empty_body a request
    // that carries a body fails to parse, and the connection closes without a reply.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    ErrorCode ec;
    // An idle connection is closed: that ends its read.
    auto reading = http::async_read(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    DeadlineAbort closeIdle = close;
    auto read = co_await withDeadline(std::move(reading), kIdleTimeout, std::move(closeIdle));
    if (!read || ec) break;
    const auto& req = parser.get();
    MetricsReply reply =
        answerMetricsRequest(shared->routes, std::string_view(req.method_string().data(), req.method_string().size()),
                             std::string_view(req.target().data(), req.target().size()));
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.contentType);
    res.set(http::field::cache_control, "no-store");
    if (reply.allowHeader) res.set(http::field::allow, "GET, HEAD");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    // Must come before the body is cleared for HEAD: "ok\n" gives Content-Length 3, where clearing
    // first would give 0.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays that of the body
    co_await http::async_write(*sock, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  // The context outlives the connection, so a hook left behind would keep the socket object alive
  // until the context ends.
  ctx->removeHook(hook);
  close();
}

template <typename Acceptor, typename Socket>
asio::awaitable<void> acceptLoop(ContextPtr ctx, std::shared_ptr<Shared> shared, std::shared_ptr<Acceptor> acceptor) {
  while (!ctx->done()) {
    ErrorCode ec;
    Socket socket(ctx->executor());
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before ec, because closing the acceptor at the context's end also completes the
    // accept with an error.
    if (ctx->done()) co_return;
    if (ec) {
      // Out of descriptors or a connection gone before it was taken: the
      // next accept may do better; anything else ends the endpoint.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space) {
        // The pause keeps a lasting shortage of descriptors from turning this loop into a busy
        // one.
        co_await sleepFor(ctx, std::chrono::milliseconds(100));
        continue;
      }
      co_return;
    }
    if (shared->connections >= kMaxConnections) continue;  // closed as it goes
    ctx->spawn(serveConnection<Socket>(ctx, shared, std::move(socket)));
  }
}

// A pending accept does not notice the context by itself; closing the acceptor completes it, and
// acceptLoop then sees that the context is done.
template <typename Acceptor>
void closeOnEnd(const ContextPtr& ctx, const std::shared_ptr<Acceptor>& acceptor) {
  ctx->onDone([acceptor] {
    ErrorCode ignored;
    acceptor->close(ignored);
  });
}

Error listenError(const MetricsAddress& address, std::string_view op, const ErrorCode& ec) {
  return makeError("metrics: " + std::string(op) + " " + address.text + ": " + lowerFirst(ec.message()));
}

}  // namespace

// The path is judged before the method, so POST /other is 404 and POST /metrics is 405. A query is
// cut off first: "/metrics?x=1" is answered as "/metrics". An unset notReady function counts as
// ready.
MetricsReply answerMetricsRequest(const MetricsRoutes& routes, std::string_view method, std::string_view target) {
  constexpr const char* kPlain = "text/plain; charset=utf-8";
  std::string_view path = target.substr(0, target.find('?'));
  bool known = path == "/metrics" || path == "/healthz" || path == "/readyz";
  if (!known) return {404, kPlain, "not found\n"};
  if (method != "GET" && method != "HEAD") return {405, kPlain, "method not allowed\n", true};
  if (path == "/metrics") return {200, kExpositionContentType, routes.metrics ? routes.metrics() : ""};
  if (path == "/healthz") return {200, kPlain, "ok\n"};
  std::string reason = routes.notReady ? routes.notReady() : "";
  if (!reason.empty()) return {503, kPlain, reason + "\n"};
  return {200, kPlain, "ready\n"};
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const ContextPtr& ctx, const MetricsAddress& address,
                                                            MetricsRoutes routes) {
  auto shared = std::make_shared<Shared>();
  shared->routes = std::move(routes);
  // A child of ctx, so that the destructor can stop this server without ending the caller's
  // context.
  auto serving = Context::withCancel(ctx);
  ErrorCode ec;
  if (!address.unixPath.empty()) {
    using local = asio::local::stream_protocol;
    // A socket left by an earlier run is replaced; any other file is not.
    struct stat st {};
    // lstat looks at the path itself: a symbolic link, even one to a socket, is refused here and
    // not removed.
    if (::lstat(address.unixPath.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return makeError("metrics: " + address.unixPath + " exists and is not a socket");
      ::unlink(address.unixPath.c_str());
    }
    auto acceptor = std::make_shared<local::acceptor>(ctx->executor());
    local::endpoint endpoint(address.unixPath);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (ec) return listenError(address, "listen", ec);
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError(address, "listen", ec);
    closeOnEnd(serving, acceptor);
    serving->spawn(acceptLoop<local::acceptor, local::socket>(serving, shared, acceptor));
    return std::unique_ptr<MetricsServer>(new MetricsServer(serving, address.unixPath));
  }
  using tcp = asio::ip::tcp;
  auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return listenError(address, "listen", ec);
  // The cast keeps 16 bits, so the port must already lie within 0 to 65535.
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(address.port));
  auto acceptor = std::make_shared<tcp::acceptor>(ctx->executor());
  acceptor->open(endpoint.protocol(), ec);
  // Lets a restarted command bind again while connections of the earlier run linger in TIME_WAIT.
  // It has to be set before bind.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (ec) return listenError(address, "listen", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, "listen", ec);
  closeOnEnd(serving, acceptor);
  serving->spawn(acceptLoop<tcp::acceptor, tcp::socket>(serving, shared, acceptor));
  return std::unique_ptr<MetricsServer>(new MetricsServer(serving, ""));
}

// Closing a Unix socket leaves its name in the file system, hence the unlink. The path is empty
// for TCP.
MetricsServer::~MetricsServer() {
  serving_->cancel();
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

}  // namespace halvern
