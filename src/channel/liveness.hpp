#pragma once
// How a runtime keeps knowing that its control channel is alive, and how it
// waits between attempts to reopen one. Every runtime's channel (public
// tunnel, hosting, connect) follows the same rule: a ping every 20 seconds,
// and a channel from which nothing at all (a message, a ping, a pong) has
// arrived for two ping intervals plus the ping's write deadline is lost, so
// a dead path is noticed long before TCP gives up.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "channel/ws_conn.hpp"
#include "core/context.hpp"

namespace halvern {

inline constexpr auto kKeepaliveInterval = std::chrono::seconds(20);
inline constexpr auto kPingWriteTimeout = std::chrono::seconds(5);
inline constexpr auto kChannelSilenceLimit = 2 * kKeepaliveInterval + kPingWriteTimeout;

// The waits between reconnect attempts: 1, 2, 4, 8, then 16 seconds.
inline constexpr auto kReconnectInitialDelay = std::chrono::seconds(1);
std::chrono::steady_clock::duration nextReconnectDelay(std::chrono::steady_clock::duration delay);

// Sets the silence limit on conn and pings it every kKeepaliveInterval until
// ctx ends or a ping cannot be written (the connection is then closed, which
// ends its reader). Each ping's round trip is stored into *roundTrips (see
// WsConn::recordRoundTrips) when it is given.
asio::awaitable<void> keepChannelAlive(ContextPtr ctx, std::shared_ptr<WsConn> conn,
                                       std::atomic<std::int64_t>* roundTrips);

}  // namespace halvern
