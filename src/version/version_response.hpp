#pragma once
// The reply of GET /v1/version: newest client version, STUN servers, relay
// nodes and download locations.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/error.hpp"

namespace halvern {

inline constexpr const char* kVersionPath = "/v1/version";

struct RelayNode {
  std::string NodeID;
  std::string Region;
  std::string Name;
  std::string APIURL;
  std::string HTTPDomain;
  std::string TCPHost;
  std::vector<std::string> StunServers;
  bool Enabled = false;
  std::int64_t LatencyMS = 0;  // measured, never part of the JSON

  static Error decode(const boost::json::value& value, RelayNode& out);
};

struct VersionResponse {
  std::string LatestVersion;
  std::vector<std::string> StunServers;
  std::vector<RelayNode> RelayNodes;
  std::map<std::string, std::string> Downloads;

  static Error decode(const boost::json::value& value, VersionResponse& out);
};

// GET /v1/version through the API client.
asio::awaitable<Error> fetchVersion(CommandEnv& env, const std::string& server, const std::string& token,
                                    VersionResponse& out);

}  // namespace halvern
