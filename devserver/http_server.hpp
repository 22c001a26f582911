#pragma once
// A small HTTP/1.1 server on Beast and coroutines: one coroutine per
// connection, requests dispatched through a Router. A route may take the
// connection over (WebSocket upgrades).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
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
};

using Handler = std::function<asio::awaitable<RouteResult>(RouteContext&)>;

class Router {
 public:
  // path may end in "*" to match a prefix. method "*" matches any method.
  void add(std::string method, std::string path, Handler handler);
  const Handler* find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

Response textResponse(const Request& req, http::status status, std::string body);
Response jsonResponse(const Request& req, http::status status, std::string body);

// Accepts connections until the context ends.
asio::awaitable<void> serveHTTP(tcp::acceptor& acceptor, const Router& router, halvern::ContextPtr ctx);

}  // namespace devserver
