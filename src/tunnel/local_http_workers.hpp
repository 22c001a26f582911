#pragma once
// The event loops a tunnel's local HTTP exchanges run on, beside the main
// loop that keeps the control channel. Most of a request's cost is the
// kernel's work on the local connection (a write that wakes the service, the
// read of its reply), so the exchanges are spread over a few threads while
// the channel keeps its one reader and one writer on the main loop; replies
// go back in whatever order they finish, as they always could. Each loop has
// a LocalHTTPClient of its own (with its own kept connections). An exchange
// that starts while no other is under way runs on the main loop itself, so
// a lone request waits for no thread to wake; the others go to the worker
// loop with the fewest in flight. The threads start with the first exchange
// they get.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/inbox.hpp"
#include "tunnel/local_http_client.hpp"

namespace halvern {

class LocalHTTPWorkers {
 public:
  // home: the main loop, where run is called.
  LocalHTTPWorkers(asio::any_io_executor home, std::size_t loops, LocalHTTPClientOptions options);
  // Stops the loops and joins their threads; exchanges still running there
  // are dropped.
  ~LocalHTTPWorkers();
  LocalHTTPWorkers(const LocalHTTPWorkers&) = delete;
  LocalHTTPWorkers& operator=(const LocalHTTPWorkers&) = delete;

  // Runs exchange(client, local) on a worker loop, where client is that
  // loop's and local a context of that loop which ends when ctx does, and
  // resumes the caller on its own executor with the result. exchange
  // returns an awaitable of a default-constructible value; what it uses
  // besides its arguments must be safe to read from another thread. Called
  // from the main loop only.
  template <class Exchange>
  auto run(ContextPtr ctx, Exchange exchange)
      -> asio::awaitable<typename std::invoke_result_t<Exchange&, LocalHTTPClient&, ContextPtr>::value_type>;

  // A text an exchange made with client, as one made on the main loop. glibc
  // frees a block into the arena of the thread that allocated it, under that
  // arena's lock: freed here, the worker's texts would contend with the
  // worker's own allocations. So one from a worker loop is copied here and
  // the original goes back to be freed on its loop (with the batch of
  // hand-overs that is going there anyway). Called from the main loop only.
  std::string adopt(const LocalHTTPClient& client, std::string text);

 private:
  struct Loop {
    explicit Loop(const LocalHTTPClientOptions& options);
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<Inbox> inbox = Inbox::create(io.get_executor());
    LocalHTTPClient client;
    std::size_t inFlight = 0;  // counted on the main loop
    std::thread thread;
  };

  // The worker side's context of one exchange, touched on its loop only.
  struct Stop {
    ContextPtr local;
    bool requested = false;
    void request() {
      requested = true;
      if (local) local->cancel();
    }
  };

  Loop& pick();

  std::size_t loopCount_;
  LocalHTTPClientOptions options_;
  LocalHTTPClient homeClient_;
  std::shared_ptr<Inbox> homeInbox_;  // results coming back to the main loop
  std::size_t inFlight_ = 0;          // on all loops, the main one included
  std::vector<std::unique_ptr<Loop>> loops_;
};

template <class Exchange>
auto LocalHTTPWorkers::run(ContextPtr ctx, Exchange exchange)
    -> asio::awaitable<typename std::invoke_result_t<Exchange&, LocalHTTPClient&, ContextPtr>::value_type> {
  using T = typename std::invoke_result_t<Exchange&, LocalHTTPClient&, ContextPtr>::value_type;
  struct Counted {
    std::size_t& inFlight;
    ~Counted() { --inFlight; }
  } counted{++inFlight_};
  if (inFlight_ == 1) {
    T result = co_await exchange(homeClient_, std::move(ctx));
    co_return result;
  }
  Loop& loop = pick();
  auto stop = std::make_shared<Stop>();
  ScopedHook hook(ctx, [&loop, stop] { loop.inbox->push([stop] { stop->request(); }); });
  ++loop.inFlight;
  struct Done {
    Loop& loop;
    ~Done() { --loop.inFlight; }
  } done{loop};
  auto initiate = [this, &loop, stop, exchange = std::move(exchange)](auto handler) mutable {
    // Counted as work of the caller's loop, so that it keeps running until
    // the result is back.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto onLoop = [&loop, stop, exchange = std::move(exchange)]() mutable -> asio::awaitable<T> {
      stop->local = Context::background(loop.io.get_executor());
      if (stop->requested) stop->local->cancel();
      T result = co_await exchange(loop.client, stop->local);
      stop->local.reset();
      co_return result;
    };
    // The request crosses to the worker and the result back, each through
    // the receiving loop's inbox.
    loop.inbox->push([&loop, home = homeInbox_, work = std::move(work), handler = std::move(handler),
                      onLoop = std::move(onLoop)]() mutable {
      asio::co_spawn(
          loop.io, std::move(onLoop),
          [home = std::move(home), work = std::move(work), handler = std::move(handler)](std::exception_ptr thrown,
                                                                                         T result) mutable {
            home->push([work = std::move(work), handler = std::move(handler), thrown,
                        result = std::move(result)]() mutable { std::move(handler)(thrown, std::move(result)); });
          });
    });
  };
  T result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      std::move(initiate), asio::use_awaitable);
  co_return result;
}

}  // namespace halvern
