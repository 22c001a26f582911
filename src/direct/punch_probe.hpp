#pragma once
// The datagrams both sides of a direct connection send toward each other's
// candidates to open NAT mappings, recognised by their shape so the shared
// UDP socket can keep them away from the QUIC stack.
//
// The plain probe only opens NAT state: anyone can send it. The
// authenticated probe carries an HMAC under the attempt's secret, which only
// the two sides of the attempt (and the server) hold; only it may teach the
// connecting side an address the hosting side's packets come from.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

inline constexpr std::string_view kPunchProbe = "halvern-punch-v1";
static_assert(kPunchProbe.size() == 16, "punch probes are exactly 16 bytes");

// The authenticated probe: this tag, then HMAC-SHA256 keyed with the attempt's
// secret over the tag, the sending side's letter and the attempt ID.
inline constexpr std::string_view kAuthenticatedPunchTag = "halvern-punch-a1";
inline constexpr size_t kAuthenticatedPunchProbeSize = kAuthenticatedPunchTag.size() + 32;

// Which side sent a probe, so that one side's probes reflected back to it
// teach it nothing.
enum class PunchSender : char { Hosting = 'h', Connecting = 'c' };

inline bool isPunchProbe(std::span<const uint8_t> datagram) {
  return datagram.size() == kPunchProbe.size() &&
         std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()) == kPunchProbe;
}

// The shape only; whether the MAC is right is for the receiver to check.
inline bool isAuthenticatedPunchProbe(std::span<const uint8_t> datagram) {
  return datagram.size() == kAuthenticatedPunchProbeSize &&
         std::string_view(reinterpret_cast<const char*>(datagram.data()), kAuthenticatedPunchTag.size()) ==
             kAuthenticatedPunchTag;
}

std::string authenticatedPunchProbe(std::string_view attemptID, std::string_view secret, PunchSender from);

// At most this many addresses are learned from probes per attempt; each may
// cost a dial's time limit when it does not answer.
inline constexpr size_t kMaxLearnedCandidates = 4;

// The addresses the peer's authenticated probes came from, in order of
// arrival, without repeats.
class PeerReflexiveLearner {
 public:
  explicit PeerReflexiveLearner(std::string expectedProbe) : expected_(std::move(expectedProbe)) {}
  // Learns the sender when the datagram is the expected probe (compared in
  // constant time) and there is room; true when it was new.
  bool offer(const boost::asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram);
  const std::vector<boost::asio::ip::udp::endpoint>& learned() const { return learned_; }

 private:
  std::string expected_;
  std::vector<boost::asio::ip::udp::endpoint> learned_;
};

}  // namespace halvern
