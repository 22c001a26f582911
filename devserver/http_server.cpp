#include "http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/version.hpp>

namespace devserver {

void Router::add(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

const Handler* Router::find(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.method != "*" && r.method != method) continue;
    if (!r.path.empty() && r.path.back() == '*') {
      std::string_view prefix(r.path.data(), r.path.size() - 1);
      if (path.substr(0, prefix.size()) == prefix) return &r.handler;
    } else if (r.path == path) {
      return &r.handler;
    }
  }
  return nullptr;
}

namespace {

Response bodyResponse(const Request& req, http::status status, std::string_view contentType, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

Response textResponse(const Request& req, http::status status, std::string body) {
  return bodyResponse(req, status, "text/plain; charset=utf-8", std::move(body));
}

Response jsonResponse(const Request& req, http::status status, std::string body) {
  return bodyResponse(req, status, "application/json", std::move(body));
}

namespace {

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  while (true) {
    Request req;
    http::request_parser<http::string_body> parser;
    // As large as a channel message can carry (96 MiB is 128 MiB in base64).
    parser.body_limit(96u << 20);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    req = parser.release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    RouteResult result;
    if (const Handler* handler = router.find(std::string(req.method_string()), path)) {
      RouteContext rc{req, stream, buffer, peer};
      try {
        result = co_await (*handler)(rc);
      } catch (const std::exception& e) {
        result.response = textResponse(req, http::status::internal_server_error, std::string(e.what()) + "\n");
      }
      if (result.tookOver) co_return;
    } else {
      result.response = textResponse(req, http::status::not_found, "not found\n");
    }
    bool keepAlive = result.response.keep_alive();
    co_await http::async_write(stream, result.response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keepAlive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serveHTTP(tcp::acceptor& acceptor, const Router& router, halvern::ContextPtr ctx) {
  while (!ctx->done()) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), router), asio::detached);
  }
}

}  // namespace devserver
