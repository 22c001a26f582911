#include "tunnel/local_http_workers.hpp"

namespace halvern {

LocalHTTPWorkers::Loop::Loop(const LocalHTTPClientOptions& options) : client(io.get_executor(), options) {}

LocalHTTPWorkers::LocalHTTPWorkers(asio::any_io_executor home, std::size_t loops, LocalHTTPClientOptions options)
    : loopCount_(std::max<std::size_t>(1, loops)),
      options_(options),
      homeClient_(home, options_),
      homeInbox_(Inbox::create(std::move(home))) {}

LocalHTTPWorkers::~LocalHTTPWorkers() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

std::string LocalHTTPWorkers::adopt(const LocalHTTPClient& client, std::string text) {
  for (auto& loop : loops_) {
    if (&loop->client != &client) continue;
    std::string here = text;
    loop->inbox->push([spent = std::move(text)] {});
    return here;
  }
  return text;
}

LocalHTTPWorkers::Loop& LocalHTTPWorkers::pick() {
  if (loops_.empty()) {
    for (std::size_t i = 0; i < loopCount_; ++i) {
      auto loop = std::make_unique<Loop>(options_);
      loop->thread = std::thread([io = &loop->io] { io->run(); });
      loops_.push_back(std::move(loop));
    }
  }
  Loop* least = loops_.front().get();
  for (auto& loop : loops_) {
    if (loop->inFlight < least->inFlight) least = loop.get();
  }
  return *least;
}

}  // namespace halvern
