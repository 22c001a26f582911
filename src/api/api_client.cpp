/*
 * Turns one API call into an HTTP exchange: request builds the URL, JSON body and headers, awaits
 * the reply on the caller's executor and maps it to an Error or a decoded value. httpOn supplies
 * the HttpClient, which is kept between calls on the same executor so that idle connections can be
 * reused.
 */
#include "api/api_client.hpp"

#include "api/auth_errors.hpp"
#include "api/http_client.hpp"
#include "core/strings.hpp"

namespace halvern {

ApiClient::ApiClient(WorkerPool& pool) : pool_(pool) {}

// Defined here because destroying the unique_ptr needs the complete HttpClient, which the header
// only declares.
ApiClient::~ApiClient() = default;

// One client per loop: its connections belong to that loop.
HttpClient& ApiClient::httpOn(const asio::any_io_executor& ex) {
  if (!http_ || !ex_ || *ex_ != ex) {
    http_ = std::make_unique<HttpClient>(ex, HttpClientOptions{});
    ex_ = ex;
  }
  return *http_;
}

asio::awaitable<Error> ApiClient::request(std::string server, std::string token, std::string method, std::string path,
                                          std::optional<json::value> body, json::value* out) {
  HttpRequest req;
  req.method = std::move(method);
  while (!server.empty() && server.back() == '/') server.pop_back();
  req.url = server + path;
  if (body) {
    req.body = encodeJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back(kVersionHeader, kClientVersion);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto ex = co_await asio::this_coro::executor;
  auto ctx = Context::background(ex);
  auto reply = co_await httpOn(ex).perform(ctx, std::move(req));
  if (!reply) co_return reply.error();
  if (reply->status >= 400) {
    std::string message = trimSpace(reply->body);
    if (message.empty()) message = reply->statusLine;
    co_return makeAPIStatusError(reply->status, message);
  }
  // An empty body leaves *out untouched, so requestInto still sees null and reports success
  // without decoding.
  if (out && !reply->body.empty()) {
    auto parsed = parseJSON(reply->body);
    if (!parsed) co_return parsed.error();
    *out = std::move(*parsed);
  }
  co_return Error{};
}

}  // namespace halvern
