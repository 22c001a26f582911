#pragma once
// Everything that touches the shared world (ServerState, AgentHub,
// PrivateHub and the connections they hold) runs on one strand, the hub, so
// that code reads as if it were alone; each HTTP connection parses and
// writes on a strand of its own, and stateless heavy work (JSON and base64
// of large messages) is handed to the pool with offload(). The io_context
// runs on one thread: with a second one, every hand-over between a
// connection's strand and the hub woke the other thread, and the public
// ingress served half the requests a second at twice the CPU per request.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>

namespace devserver {

namespace asio = boost::asio;

struct Executors {
  asio::any_io_executor hub;   // a strand: the shared world
  asio::any_io_executor pool;  // the io_context itself: any thread
};

// Set once by main before anything runs.
Executors& executors();

// Runs fn on the pool and resumes the caller on its own executor. fn must
// touch nothing but what the caller lends it for the call.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      executors().pool, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

// Messages at least this large are encoded and decoded on the pool; smaller
// ones cost less than the hand-over.
inline constexpr std::size_t kOffloadBytes = 64 * 1024;

}  // namespace devserver
