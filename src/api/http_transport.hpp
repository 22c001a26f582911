#pragma once
// One request and its reply, the part of HttpClient below redirects: a kept
// connection when one is live, else a new one (dialled directly or through
// a proxy), the exchange, a retry on a new connection when a kept one failed
// before any reply byte and the request may be sent twice, and the texts of
// transport failures.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "core/context.hpp"

namespace halvern {

// Where one exchange goes.
struct HttpHop {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // origin-form request target, escaped
  std::string userinfo;    // raw, from the URL
  std::string proxy;       // proxy URL, or empty for a direct connection
  std::chrono::steady_clock::time_point deadline;
};

class HttpTransport {
 public:
  struct PooledConn;

  HttpTransport(asio::any_io_executor ex, const HttpClientOptions& options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // The body of request is moved into the exchange. Errors carry no
  // "Method url" prefix.
  asio::awaitable<Result<HttpResponse>> roundTrip(ContextPtr ctx, HttpRequest& request, const HttpHop& hop);
  std::size_t idleConnections() const;

 private:
  struct InFlight;
  asio::awaitable<Result<std::unique_ptr<PooledConn>>> connect(const HttpHop& hop, const std::string& key,
                                                               InFlight& flight);
  std::unique_ptr<PooledConn> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<PooledConn> conn);

  asio::any_io_executor ex_;
  const HttpClientOptions& options_;
  std::map<std::string, std::vector<std::unique_ptr<PooledConn>>> idle_;
  std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace halvern
