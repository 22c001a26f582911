/*
 * Holds the structs that a tunnel list is decoded into, each with a static decode that fills its
 * out parameter and returns an Error. ListTunnelResponse is the outer one and keeps HTTP and TCP
 * tunnels in separate vectors. Both use TunnelRecord, which therefore has LocalURL as well as
 * LocalHost and LocalPort.
 */
#pragma once
// The reply of GET /v1/tunnels: the account's tunnels, counters and limits.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvern {

// Also the prefix of the path for one tunnel, as in /v1/tunnels/http/t1.
inline constexpr const char* kTunnelsPath = "/v1/tunnels";

struct TunnelRecord {
  std::string Kind;
  std::string ID;
  std::string Status;
  bool AgentConnected = false;
  std::int64_t LiveCount = 0;
  std::string URL;
  std::string Subdomain;
  std::string LocalURL;
  std::string Address;
  std::int64_t RemotePort = 0;
  std::string LocalHost;
  std::int64_t LocalPort = 0;
  std::string SessionID;
  std::string SessionLabel;
  bool SessionConnected = false;
  std::string AccessMode;
  std::vector<std::string> AllowedSources;
  std::string LockedIP;

  static Error decode(const boost::json::value& value, TunnelRecord& out);
};

struct TunnelCounts {
  std::int64_t HTTPActive = 0;
  std::int64_t TCPActive = 0;
  static Error decode(const boost::json::value& value, TunnelCounts& out);
};

struct TunnelLimits {
  std::int64_t HTTPActive = 0;
  static Error decode(const boost::json::value& value, TunnelLimits& out);
};

struct ListTunnelResponse {
  std::vector<TunnelRecord> HTTP;
  std::vector<TunnelRecord> TCP;
  bool Connected = false;
  std::int64_t ConnectedSessionCount = 0;
  TunnelCounts Counts;
  TunnelLimits Limits;

  static Error decode(const boost::json::value& value, ListTunnelResponse& out);
};

}  // namespace halvern
