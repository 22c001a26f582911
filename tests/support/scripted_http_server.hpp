/*
 * Accepts loopback connections in a coroutine and serves each one in a coroutine of its own, all
 * on the acceptor's executor. A TLS connection goes through a handshake first and then joins the
 * same serve() loop as a plain one. That loop cuts one request at a time out of a buffer, records
 * it and writes back what reply returns. A test sets reply, tls and closeAfterReply, calls
 * start(), runs the io_context and then reads the counters, which have no lock of their own.
 */
#pragma once
// A scripted HTTP/1.1 server on loopback for client tests: it answers each
// request with the raw bytes a test's function returns for it, optionally
// over TLS, and counts what it accepted, saw and closed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::testing {

namespace asio = boost::asio;

// Answers each request with what reply() returns for it (raw bytes); an
// empty answer means the request is never answered.
class ScriptedServer {
 public:
  // The acceptor is bound and listening as soon as it is constructed, with a port chosen by the
  // kernel, so url() works before start().
  explicit ScriptedServer(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The detached coroutines use this object's members, so it must stay alive as long as the
  // io_context may still run them.
  void start() { asio::co_spawn(acceptor.get_executor(), acceptLoop(), asio::detached); }
  std::string url(const std::string& path = "/") const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
           path;
  }

  std::function<std::string(const std::string& request)> reply = [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  bool closeAfterReply = false;  // silently, without "Connection: close"
  std::optional<asio::ssl::context> tls;
  asio::ip::tcp::acceptor acceptor;
  int accepted = 0;
  int closed = 0;
  std::vector<std::string> requests;

 private:
  asio::awaitable<void> acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error, such as the one after the acceptor is closed, ends the loop; connections
      // already accepted go on.
      if (ec) co_return;
      ++accepted;
      if (tls) {
        asio::co_spawn(acceptor.get_executor(), serveTLS(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<asio::ip::tcp::socket>(std::move(socket))),
                       asio::detached);
      }
    }
  }
  asio::awaitable<void> serveTLS(asio::ip::tcp::socket socket) {
    auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake never reaches serve(), so it is counted as closed here.
    if (ec) {
      ++closed;
      co_return;
    }
    co_await serve(stream);
  }
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    std::string buffer;
    while (true) {
      boost::system::error_code ec;
      // The read may take in more than the header, so buffer can already hold part of the body;
      // headerEnd counts up to and including the blank line.
      std::size_t headerEnd = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string head = buffer.substr(0, headerEnd);
      std::size_t length = 0;
      // 16 is the length of the searched text, and stoul stops at the line end. The search is
      // case-sensitive, and a request without a match counts as having no body.
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      if (buffer.size() < headerEnd + length) {
        // For an 80-byte header, a body of 20 and 90 bytes in the buffer, 10 are still missing.
        // Asking for more would wait for bytes that the client does not send.
        std::size_t missing = headerEnd + length - buffer.size();
        co_await asio::async_read(*stream, asio::dynamic_buffer(buffer), asio::transfer_exactly(missing),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      std::string request = buffer.substr(0, headerEnd + length);
      // Removes just this request, so that the start of a following one stays for the next round.
      buffer.erase(0, headerEnd + length);
      requests.push_back(request);
      std::string answer = reply(request);
      if (answer.empty()) {
        // Hold the connection open until the client gives up.
        co_await asio::async_read(*stream, asio::dynamic_buffer(buffer), asio::transfer_at_least(1),
                                  asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      co_await asio::async_write(*stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || closeAfterReply) break;
    }
    boost::system::error_code ignored;
    // lowest_layer() is the TCP socket for plain and TLS streams alike. Closing it directly sends
    // no TLS shutdown message.
    stream->lowest_layer().close(ignored);
    ++closed;
  }
};

}  // namespace halvern::testing
