#pragma once
// The HTTP/1.1 client a tunnel session sends its local requests with: the
// program's one HTTP client with the session's limits, on the event loop (no
// thread hop per request), never following redirects, keeping idle
// keep-alive connections per host so that a busy tunnel reuses a handful of
// connections to the local service. Requests to a host that a proxy
// variable applies to go through that proxy.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "api/http_client.hpp"
#include "core/context.hpp"
#include "core/url.hpp"

namespace halvern {

struct LocalHTTPClientOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);  // whole exchange, body included
  bool insecureSkipVerify = false;                                         // still TLS 1.2 at least
  std::size_t maxBodyBytes = 16u << 20;                                    // larger replies fail
  std::size_t maxIdlePerHost = 32;
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(90);
};

class LocalHTTPClient {
 public:
  LocalHTTPClient(asio::any_io_executor ex, LocalHTTPClientOptions options);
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
  std::size_t idleConnections() const { return client_.idleConnections(); }

 private:
  LocalHTTPClientOptions options_;
  HttpClient client_;
};

}  // namespace halvern
