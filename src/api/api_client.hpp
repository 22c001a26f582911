#pragma once
// apiRequest: every one-shot exchange with the API server. JSON body in,
// JSON reply out, the version header and the bearer token on every request,
// replies of 400 and above as APIStatusError. The request is awaited on the
// event loop of its caller.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"

namespace halvern {

class HttpClient;

// The client version string, sent in "X-Halvern-Version".
inline constexpr const char* kClientVersion = HALVERN_VERSION;
inline constexpr const char* kVersionHeader = "X-Halvern-Version";

// The shared API client: one HTTP client (15 s per request, redirects
// followed, at most 10), made on the loop of the first request, and the
// worker pool of the command (for its blocking work other than HTTP).
class ApiClient {
 public:
  explicit ApiClient(WorkerPool& pool);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // When out is given and the reply body is not empty, it is decoded into *out.
  asio::awaitable<Error> request(std::string server, std::string token, std::string method, std::string path,
                                 std::optional<json::value> body, json::value* out);

  // Decodes the reply into a record with `static Error decode(const json::value&, T&)`.
  template <class T>
  asio::awaitable<Error> requestInto(std::string server, std::string token, std::string method, std::string path,
                                     std::optional<json::value> body, T& out) {
    json::value raw;
    if (auto err = co_await request(std::move(server), std::move(token), std::move(method), std::move(path),
                                    std::move(body), &raw)) {
      co_return err;
    }
    if (raw.is_null()) co_return Error{};
    co_return T::decode(raw, out);
  }

  WorkerPool& pool() { return pool_; }

 private:
  HttpClient& httpOn(const asio::any_io_executor& ex);

  WorkerPool& pool_;
  std::optional<asio::any_io_executor> ex_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace halvern
