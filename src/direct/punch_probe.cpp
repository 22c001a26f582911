/*
 * Builds the keyed probe and records which endpoints an expected probe arrived from.
 */
#include "direct/punch_probe.hpp"

#include <algorithm>

#include "core/crypto.hpp"

namespace halvern {

std::string authenticatedPunchProbe(std::string_view attemptID, std::string_view secret, PunchSender from) {
  // The sender's letter is part of the MAC input, so the two sides of an attempt produce different
  // probes.
  std::string message(kAuthenticatedPunchTag);
  message += static_cast<char>(from);
  message += attemptID;
  return std::string(kAuthenticatedPunchTag) + hmacSHA256(secret, message);
}

bool PeerReflexiveLearner::offer(const boost::asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram) {
  // The cheap tests on room and shape come before the constant-time comparison.
  if (learned_.size() >= kMaxLearnedCandidates || !isAuthenticatedPunchProbe(datagram)) return false;
  std::string_view given(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (!constantTimeEquals(given, expected_)) return false;
  if (std::find(learned_.begin(), learned_.end(), from) != learned_.end()) return false;
  learned_.push_back(from);
  return true;
}

}  // namespace halvern
