// Fuzzes the tunnel's handling of a local service's HTTP reply: the local
// HTTP client sends one request to a server on loopback (in this process,
// on the same event loop) that answers with the fuzz input's bytes and then
// closes its sending side. Status lines, header blocks, 1xx replies, chunked
// and length-delimited bodies all go through the client's reply parser; a
// reply it accepts then goes through the header rules applied before the
// reply is sent on (canonical names, the redirect rewrite, the message).
//
// Input: one byte choosing the request (even: GET, odd: HEAD), then the reply.
// Each input gets a client of its own, so no kept connection carries state
// from one input to the next.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/envelope.hpp"
#include "core/context.hpp"
#include "tunnel/http_headers.hpp"
#include "tunnel/local_http_client.hpp"

namespace {

using namespace halvern;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct Harness {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/app/page?q=1";
};

// Takes one connection, reads the request (it has no body), answers with the
// reply and reads until the client closes, so that no unread byte turns the
// close into a reset that could overtake the reply.
asio::awaitable<void> serveOnce(tcp::acceptor& acceptor, std::string_view reply) {
  ErrorCode ec;
  tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::string request;
  co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  do {
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  } while (!ec);
}

// What the tunnel does with a reply before sending it on.
void forwardReply(const HttpResponse& reply, const std::string& requestURL) {
  boost::json::object headers;
  for (const auto& [name, value] : reply.headers) headers[canonicalHeaderKey(name)] = value;
  std::string location = reply.header("Location");
  if (!location.empty()) {
    (void)rewriteLocalRedirectLocation(location, requestURL, PublicBase{"https", "public.example"});
  }
  boost::json::object fields{
      {"type", "http_response"}, {"request_id", "r-1"}, {"status", reply.status}, {"headers", std::move(headers)}};
  (void)encodeMessageWithBase64(std::move(fields), "body_b64", reply.body);
}

asio::awaitable<void> exchange(Harness& h, HttpRequest request) {
  LocalHTTPClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.maxBodyBytes = 1 << 16;
  LocalHTTPClient client(h.io.get_executor(), options);
  auto reply = co_await client.perform(Context::background(h.io.get_executor()), request);
  if (reply) forwardReply(*reply, request.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 1) return 0;
  HttpRequest request;
  request.method = (data[0] & 1) ? "HEAD" : "GET";
  request.url = harness.url;
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::co_spawn(harness.io, serveOnce(harness.acceptor, reply), asio::detached);
  asio::co_spawn(harness.io, exchange(harness, std::move(request)), asio::detached);
  harness.io.restart();
  harness.io.run();
  return 0;
}
