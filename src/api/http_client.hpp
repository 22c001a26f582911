#pragma once
// The program's one HTTP/1.1 client, on Beast and awaited on the event loop:
// API requests, relay probes, the update download and the tunnels' local
// requests all go through it. One client keeps idle keep-alive connections
// per host (and per proxy), follows redirects when asked, and goes through
// the proxy the environment names for a URL (CONNECT for https, the
// absolute-form request for http). BlockingHttpClient runs it on a loop of
// its own for callers on other threads (worker tasks, tests).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace halvern {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};     // whole request, redirects included
  std::chrono::milliseconds connectTimeout{0};  // 0: only the overall limit; else bounds connect and TLS
  bool followRedirects = true;
  long maxRedirects = 10;
  bool insecureSkipVerify = false;  // still TLS 1.2 at least
  long maxIdleConnections = 8;      // kept per host
  std::chrono::milliseconds idleTimeout{90000};
  std::size_t maxBodyBytes = 64u << 20;  // larger replies fail with ResponseTooLargeError
  bool allowURLCredentials = true;       // false: a URL with user:password@ is refused
  // true: no redirect may go from https to http (transfers that must stay
  // as strong as they began). A request carrying credentials is never
  // redirected from https to http on its own host, whatever this says.
  bool refuseSchemeDowngrade = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // When set, the body of a 2xx reply is handed over piece by piece as it
  // arrives instead of being kept in the reply (a large download goes to
  // disk), and no size limit applies to it. Returning false aborts the
  // transfer. Other replies' bodies are dropped.
  std::function<bool(std::string_view)> bodySink;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool truncated = false;  // body was cut at maxBodyBytes

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// A reply whose body was larger than the client's maxBodyBytes.
class ResponseTooLargeError : public ErrorValue {
 public:
  ResponseTooLargeError(std::string text, std::size_t limit) : text_(std::move(text)), limit(limit) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;

 public:
  std::size_t limit;
};

// "GET" -> "Get": transport errors name the method by its first character
// as given and the rest lower-cased.
std::string methodTitle(const std::string& method);

// The standard reason phrase of a status code, or "" when unknown.
std::string_view statusText(int code);

class HttpTransport;

class HttpClient {
 public:
  HttpClient(asio::any_io_executor ex, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request (and follows its redirects when the options say so).
  // Transport failures read `Method "url": reason`; a body over the limit
  // fails with ResponseTooLargeError; ending ctx aborts the exchange.
  asio::awaitable<Result<HttpResponse>> perform(ContextPtr ctx, HttpRequest request);
  // The same, sent to the scheme, host and port of origin with requestTarget
  // ("/path?query", or "*") after origin's path prefix. request.url only
  // names the request in errors (and is what a proxy receives).
  asio::awaitable<Result<HttpResponse>> performAt(ContextPtr ctx, HttpRequest request, const URL& origin,
                                                  std::string_view requestTarget);

  const HttpClientOptions& options() const { return options_; }
  // Idle connections kept for reuse (for tests).
  std::size_t idleConnections() const;

 private:
  asio::awaitable<Result<HttpResponse>> send(ContextPtr ctx, HttpRequest request, URL url, std::string target);
  const std::string& proxyFor(const URL& url, const std::string& text);

  HttpClientOptions options_;
  std::unique_ptr<HttpTransport> transport_;
  std::map<std::string, std::string> proxyChoice_;
};

// The client above on an event loop of its own, for threads that have none.
// Every call runs on a fresh loop and a fresh client: no connection is kept.
class BlockingHttpClient {
 public:
  explicit BlockingHttpClient(HttpClientOptions options = {}) : options_(options) {}
  Result<HttpResponse> perform(const HttpRequest& request) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace halvern
