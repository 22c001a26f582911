#pragma once
// The HTTP/1.1 client a tunnel session sends its local requests with. It runs
// on the event loop (no thread hop per request) and keeps idle keep-alive
// connections per host, so a busy tunnel reuses a handful of connections to
// the local service. Requests to a host that a proxy variable applies to go
// through the blocking libcurl client on worker threads instead.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "core/context.hpp"
#include "core/url.hpp"
#include "core/worker_pool.hpp"

namespace halvern {

struct LocalHTTPClientOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);  // whole exchange, body included
  bool insecureSkipVerify = false;                                       // still TLS 1.2 at least
  std::size_t maxBodyBytes = 16u << 20;                                  // larger replies fail
  std::size_t maxIdlePerHost = 32;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

class LocalHTTPClient {
 public:
  struct PooledConn;

  LocalHTTPClient(asio::any_io_executor ex, LocalHTTPClientOptions options);
  ~LocalHTTPClient();
  LocalHTTPClient(const LocalHTTPClient&) = delete;
  LocalHTTPClient& operator=(const LocalHTTPClient&) = delete;

  // Sends one request; redirects are never followed. Transport failures read
  // `Method "url": reason`; a body over the limit fails with
  // ResponseTooLargeError; ending ctx aborts the exchange.
  asio::awaitable<Result<HttpResponse>> perform(ContextPtr ctx, HttpRequest request);
  // The same, sent to the scheme, host and port of origin with requestTarget
  // ("/path?query", or "*") after origin's path prefix. request.url only
  // names the request in errors (and is what a proxy receives).
  asio::awaitable<Result<HttpResponse>> performAt(ContextPtr ctx, HttpRequest request, const URL& origin,
                                                  std::string_view requestTarget);

  const LocalHTTPClientOptions& options() const { return options_; }
  // Idle connections kept for reuse (for tests).
  std::size_t idleConnections() const;

 private:
  struct Target;
  asio::awaitable<Result<HttpResponse>> send(ContextPtr ctx, HttpRequest request, const URL& url,
                                             std::string requestTarget);
  asio::awaitable<Result<HttpResponse>> performDirect(ContextPtr ctx, HttpRequest& request, const Target& target);
  std::unique_ptr<PooledConn> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<PooledConn> conn);
  asio::awaitable<Result<HttpResponse>> performProxied(HttpRequest request);
  bool usesProxy(const URL& url, const std::string& text);

  asio::any_io_executor ex_;
  LocalHTTPClientOptions options_;
  std::map<std::string, std::vector<std::unique_ptr<PooledConn>>> idle_;
  std::map<std::string, bool> proxyChoice_;
  struct TlsState;
  std::unique_ptr<TlsState> tls_;
  // Only made when a proxy applies to some local URL.
  std::unique_ptr<HttpClient> proxied_;
  std::unique_ptr<WorkerPool> proxiedWorkers_;
};

}  // namespace halvern
