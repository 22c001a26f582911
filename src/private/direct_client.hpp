#pragma once
// The connecting side's direct path: dials the hosting machine's candidates
// one after another over QUIC from the connection's UDP socket while punching
// toward all of them, checks the server's certificate against the pin, proves
// the attempt's secret in the handshake line, and then carries the local
// connection over one stream.
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "private/direct_path.hpp"

namespace halvern {

inline constexpr const char* kUpgradeRequired = "upgrade_required";
inline constexpr const char* kNoDirectCandidates = "no direct candidates";
inline constexpr const char* kNoUsableDirectCandidates = "no usable direct candidates";

// Bytes sent on a direct stream while nothing has come back are kept up to
// this much, so that a hosting side that turns the connection away for want
// of a slot loses none of them.
inline constexpr std::size_t kDirectUnansweredKeep = 256 * 1024;

// The DirectTry of `connect`. A failure is the error of the candidate tried
// last, joined with one line that names every candidate tried and why it
// failed. Once the handshake line is written the path is committed (reported
// through `committed`, which may be empty): the try reports no error whatever
// happens to the stream, but for one case: a close with kDirectCapacityCode
// before anything came back, while all that was sent is still kept, gives a
// DirectCapacityError and leaves the local connection open.
asio::awaitable<Error> tryDirectQUIC(ContextPtr ctx, asio::ip::udp::socket& socket, asio::ip::tcp::socket& local,
                                     std::shared_ptr<TrafficMeter> meter, const PrivateConnectResponse& reply,
                                     DirectCommitted committed, DirectRepunch repunch = {});

}  // namespace halvern
