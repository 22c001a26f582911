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
// Once the first of several servers has answered, how much longer than
// that answer took the others have (never past kSTUNAnswerTimeout).
inline constexpr std::chrono::milliseconds kSTUNLaterAnswerGrace{400};
// What one query reads at most; longer answers are cut and then refused.
inline constexpr size_t kSTUNReadBuffer = 512;

// "host", "host:port" or "[v6]:port" to an IPv4 UDP address; port 3478 when
// none is given.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolveSTUNServer(std::string server);

// Sends one Binding request to the server and reads one answer (1.2 s),
// which must come from the server's address. Use only while no one else
// reads from the connection.
asio::awaitable<Result<MappedAddress>> querySTUNWithPacketConn(PacketConn& conn, std::string server);

// One server's part in a query of several.
struct STUNAnswer {
  std::string server;
  bool sent = false;  // false: the server did not resolve, or the request could not be sent
  Result<MappedAddress> mapped;
};

// Sends a Binding request to every distinct server of the list at once (a
// server that resolves to the address of an earlier one is left out) and
// reads the answers, within one answer timeout, until the first `wanted`
// good answers in list order are known; after the first good answer the
// rest have only kSTUNLaterAnswerGrace more than it took. One entry per server queried, in
// list order.
asio::awaitable<std::vector<STUNAnswer>> querySTUNServersWithPacketConn(PacketConn& conn,
                                                                        std::vector<std::string> servers,
                                                                        size_t wanted);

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
