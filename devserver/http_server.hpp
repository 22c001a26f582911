#pragma once
// A small HTTP/1.1 server on Beast and coroutines: one coroutine per
// connection, requests dispatched through a Router. A route may take the
// connection over (WebSocket upgrades).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a route answers: a response, or "taken over" when it consumed the stream.
struct RouteResult {
  Response response;
  bool tookOver = false;
};

struct RouteContext {
  Request& request;
  beast::tcp_stream& stream;   // for upgrades
  beast::flat_buffer& buffer;  // bytes read past the request
  tcp::endpoint peer;
  std::shared_ptr<void> bodyHold;  // what the route's body gate took; the route may end it early
};

using Handler = std::function<asio::awaitable<RouteResult>(RouteContext&)>;

// The reply to a request whose body passes its route's limit.
inline constexpr const char* kBodyTooLarge = "request body too large\n";

// The largest request body of a route without a gate of its own.
inline constexpr std::size_t kDefaultBodyLimit = 16u << 20;

// What a route's gate decides from a request's head before the body is
// read: the largest body it takes (a larger one is answered 413 and never
// read) and a hold the request keeps until the route is done with it. The
// gate runs on the hub and may wait there (a body is read only once it fits).
struct BodyAdmission {
  std::size_t bodyLimit = kDefaultBodyLimit;
  std::shared_ptr<void> hold;
};
// bodyLength: the declared length, none for a chunked one. A request
// without a body passes no gate.
using BodyGate =
    std::function<asio::awaitable<BodyAdmission>(const Request& head, std::optional<std::uint64_t> bodyLength)>;

class Router {
 public:
  // Where a route's handler runs: on the hub (the default), or on its
  // connection's strand when it goes to the hub itself only for what it
  // shares there (the public ingress, whose messages are built off the hub).
  enum class Runs { onHub, onConnection };
  struct Route {
    std::string method, path;
    Handler handler;
    BodyGate gate;  // may be empty
    Runs runs = Runs::onHub;
  };
  // path may end in "*" to match a prefix. method "*" matches any method.
  void add(std::string method, std::string path, Handler handler, BodyGate gate = {}, Runs runs = Runs::onHub);
  const Route* find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

Response textResponse(const Request& req, http::status status, std::string body);
Response jsonResponse(const Request& req, http::status status, std::string body);

// Accepts connections until the context ends.
asio::awaitable<void> serveHTTP(tcp::acceptor& acceptor, const Router& router, halvern::ContextPtr ctx);

}  // namespace devserver
