#include "http_server.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <ctime>

#include "byte_budget.hpp"
#include "threads.hpp"

namespace devserver {

void Router::add(std::string method, std::string path, Handler handler, BodyGate gate, Runs runs) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), std::move(gate), runs});
}

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.method != "*" && r.method != method) continue;
    if (!r.path.empty() && r.path.back() == '*') {
      std::string_view prefix(r.path.data(), r.path.size() - 1);
      if (path.substr(0, prefix.size()) == prefix) return &r;
    } else if (r.path == path) {
      return &r;
    }
  }
  return nullptr;
}

namespace {

// What every server sends as "Date"; clients read their clock offset from it.
std::string httpDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

Response bodyResponse(const Request& req, http::status status, std::string_view contentType, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, contentType);
  res.set(http::field::date, httpDateNow());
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

// Request headers up to this size are read; larger ones get a 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;

bool expectsContinue(const Request& req) {
  return req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
}

// The client may still be sending what the server refused: read and drop it
// for a moment so that closing does not reset the connection under the reply.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once and not renewed, so the two seconds cover the whole drain. End of stream, an error or
  // 4 MiB read also ends it.
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (std::size_t total = 0; !ec && total < (4u << 20);) {
    total += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A request refused before its body was read (or while it was): the reply,
// then the connection ends, as the rest of the request is never read.
asio::awaitable<void> refuseAndClose(beast::tcp_stream& stream, http::status status, std::string text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await lingeringClose(stream);
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  // A gate's hold is given back on the hub, however the request ends.
  std::shared_ptr<void> bodyHold;
  struct ReleaseHold {
    std::shared_ptr<void>& hold;
    ~ReleaseHold() { releaseOnHub(hold); }
  } releaseHold{bodyHold};
  while (true) {
    releaseOnHub(bodyHold);
    Request req;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's limit applies once it is known; a declared length is
    // checked against it below.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit) {
      co_await refuseAndClose(stream, http::status::request_header_fields_too_large,
                              "request header fields too large\n");
      co_return;
    }
    if (ec) co_return;
    std::string target(parser.get().target());
    std::string path = target.substr(0, target.find('?'));
    const Router::Route* route = router.find(std::string(parser.get().method_string()), path);
    BodyAdmission admission;
    // A request without a body has nothing to admit: it goes by without
    // the hand-over to the hub and back.
    if (route && route->gate && !parser.is_done()) {
      std::optional<std::uint64_t> bodyLength;
      if (auto declared = parser.content_length()) bodyLength = *declared;
      admission = co_await asio::co_spawn(executors().hub, route->gate(parser.get(), bodyLength), asio::use_awaitable);
      bodyHold = std::move(admission.hold);
    }
    if (auto declared = parser.content_length(); declared && *declared > admission.bodyLimit) {
      co_await refuseAndClose(stream, http::status::payload_too_large, kBodyTooLarge);
      co_return;
    }
    parser.body_limit(admission.bodyLimit);
    if (!parser.is_done() && expectsContinue(parser.get())) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (!parser.is_done()) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await refuseAndClose(stream, http::status::payload_too_large, kBodyTooLarge);
        co_return;
      }
      if (ec) co_return;
    }
    req = parser.release();
    RouteResult result;
    if (route) {
      RouteContext rc{req, stream, buffer, peer, std::move(bodyHold)};
      try {
        // Routes share the server's world: they run on the hub.
        if (route->runs == Router::Runs::onHub) {
          result = co_await asio::co_spawn(executors().hub, route->handler(rc), asio::use_awaitable);
        } else {
          result = co_await route->handler(rc);
        }
      } catch (const std::exception& e) {
        result.response = textResponse(req, http::status::internal_server_error, std::string(e.what()) + "\n");
      }
      bodyHold = std::move(rc.bodyHold);
      if (result.tookOver) co_return;
    } else {
      result.response = textResponse(req, http::status::not_found, "not found\n");
    }
    bool keepAlive = result.response.keep_alive();
    if (req.method() == http::verb::head) {
      // The header says what a GET would carry; no body follows.
      http::response_serializer<http::string_body> head(result.response);
      co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, result.response, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !keepAlive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serveHTTP(tcp::acceptor& acceptor, const Router& router, halvern::ContextPtr ctx) {
  while (!ctx->done()) {
    boost::system::error_code ec;
    // Each connection parses and writes on a strand of its own.
    tcp::socket socket(asio::make_strand(executors().pool));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled or closed acceptor ends the loop; other accept errors cost only that one
    // attempt.
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Fetched before the socket is moved into the coroutine, so that the connection runs on the
    // strand its socket was created with.
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serveConnection(std::move(socket), router), asio::detached);
  }
}

}  // namespace devserver
