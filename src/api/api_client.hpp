#pragma once
// apiRequest: every one-shot exchange with the API server. JSON body in,
// JSON reply out, the version header and the bearer token on every request,
// replies of 400 and above as APIStatusError. The blocking transfer runs on
// the worker pool.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "api/http_client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"

namespace halvern {

// The client version string, sent in "X-Halvern-Version".
inline constexpr const char* kClientVersion = HALVERN_VERSION;
inline constexpr const char* kVersionHeader = "X-Halvern-Version";

// The shared API client: one HTTP client (15 s per request, redirects
// followed, at most 10) and the pool its transfers run on.
class ApiClient {
 public:
  explicit ApiClient(WorkerPool& pool) : pool_(pool) {}

  // Blocking form, for worker threads. When out is given and the reply body is
  // not empty, it is decoded into *out.
  Error requestBlocking(const std::string& server, const std::string& token, const std::string& method,
                        const std::string& path, const json::value* body, json::value* out) const;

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
  const HttpClient& http() const { return http_; }

 private:
  WorkerPool& pool_;
  HttpClient http_{HttpClientOptions{}};
};

}  // namespace halvern
