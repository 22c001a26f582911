#include "api/api_client.hpp"

#include "api/auth_errors.hpp"
#include "core/strings.hpp"

namespace halvern {

Error ApiClient::requestBlocking(const std::string& server, const std::string& token, const std::string& method,
                                 const std::string& path, const json::value* body, json::value* out) const {
  HttpRequest req;
  req.method = method;
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + path;
  if (body) {
    req.body = encodeJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back(kVersionHeader, kClientVersion);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  auto reply = http_.perform(req);
  if (!reply) return reply.error();
  if (reply->status >= 400) {
    std::string message = trimSpace(reply->body);
    if (message.empty()) message = reply->statusLine;
    return makeAPIStatusError(reply->status, message);
  }
  if (out && !reply->body.empty()) {
    auto parsed = parseJSON(reply->body);
    if (!parsed) return parsed.error();
    *out = std::move(*parsed);
  }
  return {};
}

asio::awaitable<Error> ApiClient::request(std::string server, std::string token, std::string method,
                                          std::string path, std::optional<json::value> body, json::value* out) {
  // The decoded reply travels back by value: the caller's out stays on the loop thread.
  struct Reply {
    Error err;
    json::value value;
    Reply(Error e) : err(std::move(e)) {}
    Reply() = default;
  };
  bool wantOut = out != nullptr;
  Reply reply = co_await pool_.run([&, wantOut]() -> Reply {
    Reply r;
    r.err = requestBlocking(server, token, method, path, body ? &*body : nullptr, wantOut ? &r.value : nullptr);
    return r;
  });
  if (reply.err) co_return reply.err;
  if (out && !reply.value.is_null()) *out = std::move(reply.value);
  co_return Error{};
}

}  // namespace halvern
