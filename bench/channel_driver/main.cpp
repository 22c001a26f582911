// bench_channel_driver: plays the server's side of one control channel, so
// that a benchmark measures the client alone. It answers just what
// `halvern http` needs to start (the version check, the channel with its
// hello, the tunnel registration and its removal), and on
//   GET /_bench/load?mode=channel&in_flight=N&seconds=S&path=P&cpu_pids=PID,...[&warmup=S]
// pushes "http_request" messages over the open channel with N in flight; with
// mode=http&target=HOST:PORT it sends the same requests as plain HTTP instead
// (the references). The reply is one line of key=value pairs: answers, rate,
// latency percentiles, the CPU per answer of the driver and of the processes
// named by cpu_pids in the same window, and how long those waited for a CPU.
// It prints "api <url>" and then "ready".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <iostream>

#include "channel.hpp"
#include "cli/flag_set.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "loads.hpp"

namespace {

using namespace bench;
namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr const char* kSessionID = "sess_bench";

Response reply(const Request& req, http::status status, std::string contentType, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response text(const Request& req, http::status status, std::string body) {
  return reply(req, status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (const auto& pair : halvern::split(target.substr(q + 1), '&')) {
    auto eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return out;
}

struct Driver {
  std::shared_ptr<Channel> channel;  // the latest one the client opened
  bool loadRunning = false;

  asio::awaitable<Response> load(const Request& req) {
    auto query = queryOf(req.target());
    std::string mode = query["mode"];
    LoadPlan plan;
    tcp::endpoint target;
    try {
      plan.inFlight = std::stoi(query["in_flight"]);
      plan.length =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::stod(query["seconds"])));
      if (!query["warmup"].empty()) {
        plan.warmup =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::stod(query["warmup"])));
      }
      for (const auto& pid : halvern::split(query["cpu_pids"], ',')) {
        if (!pid.empty()) plan.cpuPids.push_back(std::stoi(pid));
      }
      if (mode == "http") {
        auto where = halvern::splitHostPort(query["target"]);
        if (!where) throw std::invalid_argument(where.error().message());
        target =
            tcp::endpoint(asio::ip::make_address(where->host), static_cast<unsigned short>(std::stoi(where->port)));
      }
    } catch (const std::exception&) {
      co_return text(req, http::status::bad_request,
                     "in_flight and seconds are numbers, cpu_pids a list of them, target an address:port");
    }
    if (!query["path"].empty()) plan.path = query["path"];
    if (plan.inFlight < 1 || plan.inFlight > 10000) co_return text(req, http::status::bad_request, "bad in_flight");
    if (mode != "channel" && mode != "http") co_return text(req, http::status::bad_request, "mode is channel or http");
    if (loadRunning) co_return text(req, http::status::conflict, "a load is running");
    auto held = channel;
    if (mode == "channel" && (!held || !held->isOpen())) {
      co_return text(req, http::status::conflict, "no channel is open");
    }
    loadRunning = true;
    // (Each awaited in a statement of its own: g++ 12 destroys a co_await
    // result inside a conditional expression twice.)
    std::string result;
    if (mode == "channel") {
      result = co_await runChannelLoad(*held, plan);
    } else {
      result = co_await runHTTPLoad(target, plan);
    }
    loadRunning = false;
    co_return text(req, http::status::ok, result);
  }

  asio::awaitable<Response> answer(const Request& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (path == "/v1/version") {
      co_return reply(req, http::status::ok, "application/json",
                      R"({"latest_version":"0.3.15","stun_servers":[],"relay_nodes":[],"downloads":{}})");
    }
    if (req.method() == http::verb::post && path == "/v1/tunnels/http") {
      co_return reply(
          req, http::status::ok, "application/json",
          std::string(R"({"id":"http_bench","session_id":")") + kSessionID + R"(","url":"http://bench.localhost"})");
    }
    if (req.method() == http::verb::delete_ && halvern::startsWith(path, "/v1/tunnels/")) {
      co_return reply(req, http::status::ok, "application/json", R"({"ok":true})");
    }
    if (path == "/_bench/load") co_return co_await load(req);
    co_return text(req, http::status::not_found, "not found");
  }
};

asio::awaitable<void> serveConnection(tcp::socket socket, Driver& driver) {
  beast::flat_buffer buffer;
  ErrorCode ec;
  while (true) {
    Request req;
    co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (beast::websocket::is_upgrade(req)) {
      beast::websocket::stream<tcp::socket> ws(std::move(socket));
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string_view early(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (driver.channel) driver.channel->close();
      driver.channel = std::make_shared<Channel>(std::move(ws.next_layer()), early);
      co_await driver.channel->run(kSessionID);
      co_return;
    }
    Response res = co_await driver.answer(req);
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Driver& driver) {
  while (true) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), driver), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen;
  halvern::FlagSet flags("bench_channel_driver");
  flags.stringFlag("listen", &listen, "127.0.0.1:0", "API listen address host:port");
  if (auto err = flags.parse(std::vector<std::string>(argv + 1, argv + argc))) {
    std::cerr << "bench_channel_driver: " << err.message() << "\n";
    return 2;
  }
  // One thread, as the client has: the two are compared core for core.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  try {
    auto where = halvern::splitHostPort(listen);
    if (!where) throw std::runtime_error(where.error().message());
    tcp::endpoint endpoint(asio::ip::make_address(where->host), static_cast<unsigned short>(std::stoi(where->port)));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "bench_channel_driver: listen " << listen << ": " << e.what() << "\n";
    return 1;
  }
  auto local = acceptor.local_endpoint();
  std::cout << "api http://" << local.address().to_string() << ":" << local.port() << "\nready" << std::endl;
  Driver driver;
  asio::co_spawn(io, serve(acceptor, driver), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const ErrorCode&, int) { io.stop(); });
  io.run();
  return 0;
}
