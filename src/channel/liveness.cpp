/*
 * Spaces out reconnect attempts and pings an open channel; the loop only writes pings, while the
 * connection's own silence watch notices missing answers.
 */
#include "channel/liveness.hpp"

#include <string>

#include "core/tasks.hpp"

namespace halvern {

std::chrono::steady_clock::duration nextReconnectDelay(std::chrono::steady_clock::duration delay) {
  // From 1 s, 8 s still doubles to 16 s, which then stays.
  constexpr auto kGrowUntil = std::chrono::seconds(15);
  return delay < kGrowUntil ? delay * 2 : delay;
}

asio::awaitable<void> keepChannelAlive(ContextPtr ctx, std::shared_ptr<WsConn> conn,
                                       std::atomic<std::int64_t>* roundTrips) {
  conn->setSilenceLimit(kChannelSilenceLimit);
  // The connection keeps this raw pointer and stores through it on later pongs, so it must outlive
  // them.
  if (roundTrips) conn->recordRoundTrips(roundTrips);
  // (co_await stays out of loop conditions: GCC 12 miscompiles it there.)
  while (true) {
    bool ticked = co_await sleepFor(ctx, kKeepaliveInterval);
    if (!ticked) co_return;
    std::string payload = "halvern";
    Error err = co_await conn->ping(std::move(payload), kPingWriteTimeout);
    if (err) co_return;
  }
}

}  // namespace halvern
