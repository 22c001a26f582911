// Requests as a public client sends them, one keep-alive connection per
// request in flight, for the references: the local service itself and the
// same service through ssh -L.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "core/wakeup.hpp"
#include "loads.hpp"

namespace bench {

namespace {

namespace http = boost::beast::http;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kReadBytes = 256 * 1024;

struct Connections {
  int running = 0;
  halvern::Wakeup allDone;
  std::vector<tcp::socket*> open;  // closed when an answer is overdue at the end
};

asio::awaitable<void> connection(tcp::endpoint target, const std::string& request, LoadWindow& window,
                                 Connections& connections) {
  struct Done {
    Connections& c;
    tcp::socket socket;
    ~Done() {
      std::erase(c.open, &socket);
      if (--c.running == 0) c.allDone.notify();
    }
  } done{connections, tcp::socket(co_await asio::this_coro::executor)};
  tcp::socket& socket = done.socket;
  connections.open.push_back(&socket);
  ErrorCode ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    window.answered(0, {});
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Reads are as large as the kernel has bytes, and Beast's parser takes
  // them from there: its own reading loop would cost several reads for one
  // 2 KiB reply, more than the requests being measured.
  boost::beast::flat_buffer buffer;
  while (!window.over()) {
    auto sent = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    while (!ec && !parser.is_done()) {
      if (buffer.size() > 0) {
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) ec = {};
        if (ec || parser.is_done()) break;
        if (used > 0 && buffer.size() > 0) continue;
      }
      std::size_t n =
          co_await socket.async_read_some(buffer.prepare(kReadBytes), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
    }
    if (ec) {
      window.answered(0, {});
      co_return;
    }
    window.answered(static_cast<int>(parser.get().result_int()), Clock::now() - sent);
  }
}

}  // namespace

asio::awaitable<std::string> runHTTPLoad(tcp::endpoint target, const LoadPlan& plan) {
  auto executor = co_await asio::this_coro::executor;
  // As wrk asks: the request line and Host, nothing else.
  std::string request = "GET " + plan.path + " HTTP/1.1\r\nHost: " + target.address().to_string() + ":" +
                        std::to_string(target.port()) + "\r\n\r\n";
  LoadWindow window(plan);
  Connections connections{plan.inFlight, halvern::Wakeup(executor), {}};
  for (int i = 0; i < plan.inFlight; ++i) {
    asio::co_spawn(executor, connection(target, request, window, connections), asio::detached);
  }
  co_await window.run();
  if (connections.running > 0) co_await connections.allDone.waitFor(std::chrono::seconds(10));
  for (tcp::socket* socket : connections.open) socket->close();
  while (connections.running > 0) co_await connections.allDone.wait();
  co_return window.report();
}

}  // namespace bench
