#pragma once
// The connecting side's direct path: dials the hosting machine's candidates
// one after another over QUIC from the connection's UDP socket while punching
// toward all of them, checks the server's certificate against the pin, proves
// the attempt's secret in the handshake line, and then carries the local
// connection over one stream.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "direct/copy_bidi.hpp"
#include "private/direct_path.hpp"

namespace halvern {

inline constexpr const char* kUpgradeRequired = "upgrade_required";
inline constexpr const char* kNoDirectCandidates = "no direct candidates";
inline constexpr const char* kNoUsableDirectCandidates = "no usable direct candidates";

// Bytes sent on a direct stream while nothing has come back are kept up to
// this much, so that a hosting side that turns the connection away for want
// of a slot loses none of them.
inline constexpr std::size_t kDirectUnansweredKeep = 256 * 1024;

// A direct try that reached no candidate: the error of the candidate tried
// last, then one line naming every candidate tried and why it failed.
class DirectAttemptError : public JoinedError {
 public:
  DirectAttemptError(std::vector<Error> errors, bool pinRefused)
      : JoinedError(std::move(errors)), pinRefused(pinRefused) {}
  bool pinRefused;  // some candidate presented a certificate that failed the pin
};

// What a direct try tells as it goes, for a caller that shows each step;
// every member may be empty.
struct DirectTrace {
  // The punch probes start toward these candidates, in dialling order.
  std::function<void(const std::vector<DirectCandidate>&)> punching;
  std::function<void(const std::string& candidate)> dialing;
  std::function<void(const std::string& candidate, const std::string& why)> failed;
  // The QUIC handshake passed the pin and agreed on this ALPN protocol.
  std::function<void(const std::string& candidate, const std::string& alpn)> handshaken;
  DirectCommitted committed;
  // The hosting side closed the committed connection without accepting the proof.
  std::function<void(const std::string& candidate)> proofRefused;
};

// What a committed try does with its stream; reports how that went.
using DirectCarry = std::function<asio::awaitable<CopyResult>(ContextPtr ctx, std::shared_ptr<QuicStream> stream)>;

// One direct try from the socket to the reply's candidates, carried by
// `carry` once the handshake line is written (then the try owns the socket
// and closes it). No error once committed, but for the hosting side turning
// the connection away for want of a slot (DirectCapacityError). Otherwise a
// DirectAttemptError, or "upgrade_required" / kNoDirectCandidates / a pin
// error before any packet, and the socket is left to the caller. With
// `repunch`, a committed connection whose path stalls is moved to a new one.
asio::awaitable<Error> attemptDirect(ContextPtr ctx, asio::ip::udp::socket& socket, const PrivateConnectResponse& reply,
                                     DirectTrace trace, DirectCarry carry, DirectRepunch repunch = {});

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
