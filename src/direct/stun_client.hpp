#pragma once
// The STUN client: one Binding exchange to learn the server-reflexive
// address of a socket, and the periodic requests that keep a NAT mapping open.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "direct/packet_conn.hpp"
#include "direct/stun.hpp"

namespace halvern {

// How long a STUN server has to answer one request.
inline constexpr std::chrono::milliseconds kSTUNAnswerTimeout{1200};
// What one query reads at most; longer answers are cut and then refused.
inline constexpr size_t kSTUNReadBuffer = 512;

// "host", "host:port" or "[v6]:port" to an IPv4 UDP address; port 3478 when
// none is given.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolveSTUNServer(std::string server);

// Sends one Binding request to the server and reads one answer (1.2 s),
// which must come from the server's address. Use only while no one else
// reads from the connection.
asio::awaitable<Result<MappedAddress>> querySTUNWithPacketConn(PacketConn& conn, std::string server);

// What one pass of keep-alive requests learned: the mapped address of the
// first server, in the given order, that answered within the answer time
// (as gathering takes it); nothing when none answered.
using MappingObserver = std::function<void(std::optional<MappedAddress>)>;

// Sends a fresh Binding request to every distinct server at once and then
// every interval, until the context ends. With an observer the answers are
// read from the connection (so nobody else may read it meanwhile) and each
// pass is reported once its answer time is over.
asio::awaitable<void> keepNATMappingAlive(ContextPtr ctx, std::shared_ptr<PacketConn> conn,
                                          std::vector<std::string> servers,
                                          std::chrono::steady_clock::duration interval, MappingObserver observer = {});

}  // namespace halvern
