// Requests as the server pushes them: each slot of the plan has one
// "http_request" outstanding, named "q<slot>_<run>" so that an answer finds
// its slot without a table and late answers of an earlier run are ignored.
// Answers are scanned, not parsed: the driver must stay cheaper than the
// client, whose own reply encoder writes "request_id" and "status" first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "core/wakeup.hpp"
#include "loads.hpp"

namespace bench {

namespace {

// What the stand-in's ingress sends for wrk's "GET <path>" with only a Host header.
std::string requestSuffix(const std::string& path) {
  return R"(","method":"GET","path_qs":")" + path +
         R"(","headers":{"Host":"bench.localhost"},)"
         R"("provenance":{"client_ip":"127.0.0.1","scheme":"http","public_host":"bench.localhost"},"body_b64":""})"
         "\n";
}

template <class Int>
bool readNumber(std::string_view& text, Int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

std::string_view after(std::string_view text, std::string_view key) {
  const void* at = memmem(text.data(), text.size(), key.data(), key.size());
  if (!at) return {};
  return text.substr(static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) + key.size());
}

class ChannelLoad {
 public:
  ChannelLoad(Channel& channel, const LoadPlan& plan, unsigned run, halvern::Wakeup& drained)
      : channel_(channel),
        plan_(plan),
        window_(plan),
        run_(run),
        suffix_(requestSuffix(plan.path)),
        sentAt_(static_cast<std::size_t>(plan.inFlight)),
        drained_(drained) {}

  LoadWindow& window() { return window_; }
  int outstanding() const { return outstanding_; }

  void start() {
    for (int slot = 0; slot < plan_.inFlight; ++slot) send(slot);
    channel_.flush();
  }

  void answer(std::string_view message) {
    std::string_view rest = after(message, R"("request_id":"q)");
    unsigned slot = 0, run = 0;
    if (!readNumber(rest, slot) || rest.empty() || rest[0] != '_') return;
    rest.remove_prefix(1);
    if (!readNumber(rest, run) || run != run_ || slot >= sentAt_.size()) return;
    int status = 0;
    std::string_view statusText = after(rest, R"("status":)");
    if (!readNumber(statusText, status)) status = 0;
    window_.answered(status, Clock::now() - sentAt_[slot]);
    --outstanding_;
    if (!window_.over()) {
      send(static_cast<int>(slot));
    } else if (outstanding_ == 0) {
      drained_.notify();
    }
  }

 private:
  void send(int slot) {
    message_.assign(R"({"type":"http_request","request_id":"q)");
    message_ += std::to_string(slot);
    message_ += '_';
    message_ += std::to_string(run_);
    message_ += suffix_;
    sentAt_[static_cast<std::size_t>(slot)] = Clock::now();
    channel_.send(message_);
    ++outstanding_;
  }

  Channel& channel_;
  const LoadPlan& plan_;
  LoadWindow window_;
  unsigned run_;
  std::string suffix_, message_;
  std::vector<Clock::time_point> sentAt_;
  int outstanding_ = 0;
  halvern::Wakeup& drained_;
};

}  // namespace

asio::awaitable<std::string> runChannelLoad(Channel& channel, const LoadPlan& plan) {
  static unsigned runs = 0;
  auto executor = co_await asio::this_coro::executor;
  halvern::Wakeup drained(executor);
  ChannelLoad load(channel, plan, ++runs, drained);
  channel.onMessage = [&load](std::string_view message) { load.answer(message); };
  load.start();
  co_await load.window().run();
  // The requests still out are answered before the next run begins, so
  // that they do not take slots from it.
  if (load.outstanding() > 0) co_await drained.waitFor(std::chrono::seconds(10));
  channel.onMessage = nullptr;
  co_return load.window().report();
}

}  // namespace bench
