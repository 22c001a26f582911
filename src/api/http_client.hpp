#pragma once
// A blocking HTTP/1.1 client on libcurl with per-client settings. One client
// keeps a connection cache that its requests share; perform() is safe to call
// from several worker threads at once. Never call it on the event loop.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace halvern {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};  // whole request, redirects included
  std::chrono::milliseconds connectTimeout{0};  // 0: only the overall limit
  bool followRedirects = true;
  long maxRedirects = 10;
  bool insecureSkipVerify = false;  // still TLS 1.2 at least
  long maxIdleConnections = 8;
  std::chrono::seconds idleTimeout{90};
  std::size_t maxBodyBytes = 64u << 20;  // larger replies fail
  bool allowURLCredentials = true;  // false: a URL with user:password@ is refused
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Set from another thread to abort the transfer in flight (checked about
  // once a second while idle, more often while data flows).
  std::shared_ptr<const std::atomic<bool>> abort;
  // When set, the body of a 2xx reply is handed over piece by piece as it
  // arrives instead of being kept in the reply (a large download goes to
  // disk). Returning false aborts the transfer. Other replies' bodies are dropped.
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

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures read: Method "url": reason.
  Result<HttpResponse> perform(const HttpRequest& request) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  struct Shared;
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace halvern
