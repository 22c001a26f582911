#pragma once
// One UDP address at which a socket may be reached, as candidates travel in
// API requests and control messages: {"type", "network", "host", "port"}.
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvern {

struct DirectCandidate {
  std::string Type;     // "host", "srflx", or what a peer sent
  std::string Network;  // "udp"; empty is taken as "udp"
  std::string Host;     // canonical IP literal
  int Port = 0;
  // How the NAT maps the socket, on the candidate at the reflexive address
  // ("mapping"; nat_mapping.hpp); empty when unknown, and then not sent.
  std::string Mapping = {};
  // On the connecting side's reflexive candidate ("opened"): the addresses
  // (host:port) its NAT already holds state toward, so probes from there may
  // come at once (see punch_opening.hpp); not sent when empty.
  std::vector<std::string> OpenedToward = {};

  // host:port, the host in brackets when it contains ":".
  std::string address() const;
  boost::json::value toJSON() const;
  static Error decode(const boost::json::value& value, DirectCandidate& out);
  bool operator==(const DirectCandidate&) const = default;
};

inline constexpr const char* kCandidateHost = "host";
inline constexpr const char* kCandidateSrflx = "srflx";
// An address the peer's packets were seen to come from.
inline constexpr const char* kCandidatePeerReflexive = "prflx";
// An address the router maps for the socket (PCP or NAT-PMP): reachable
// from anywhere without punching. Peers that do not know the type rank it
// after their own and still dial it.
inline constexpr const char* kCandidatePortMapped = "mapped";
inline constexpr size_t kMaxIncomingCandidates = 16;
inline constexpr const char* kCandidateOpenedKey = "opened";

boost::json::value candidatesToJSON(const std::vector<DirectCandidate>& candidates);
// The valid, distinct candidates of a decoded JSON array (at most 16); never fails.
std::vector<DirectCandidate> directCandidatesFromAny(const boost::json::value* value);
// A router-mapped address first, then srflx, then host, then other types,
// loopback addresses last; equal
// ranks by host text; otherwise the input order. The input is not changed.
std::vector<DirectCandidate> orderDirectCandidates(const std::vector<DirectCandidate>& candidates);

}  // namespace halvern
