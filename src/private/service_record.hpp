#pragma once
// An online private service as the API server reports it, and the reply of
// GET /v1/private/services.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "direct/candidate.hpp"
#include "direct/direct_tls.hpp"

namespace halvern {

inline constexpr const char* kPrivateServicesPath = "/v1/private/services";

struct PrivateServiceRecord {
  std::string ServiceID;
  std::string ServiceName;
  std::string Protocol;
  std::string MachineID;
  std::string MachineName;
  std::string SessionID;
  bool SessionConnected = false;
  std::string ClientVersion;
  std::int64_t RegisteredAt = 0;
  std::vector<DirectCandidate> DirectCandidates;
  std::optional<DirectPeer> Peer;  // "direct_peer"; null or absent: none
  std::string NodeID;
  std::string RelayURL;

  static Error decode(const boost::json::value& value, PrivateServiceRecord& out);
};

struct PrivateServicesResponse {
  std::vector<PrivateServiceRecord> Services;
  std::vector<std::string> StunServers;
  std::string LatestVersion;

  static Error decode(const boost::json::value& value, PrivateServicesResponse& out);
};

}  // namespace halvern
