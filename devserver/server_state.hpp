#pragma once
// The stand-in server's in-memory world: accepted tokens, the account's
// tunnels, the version reply, and (with test controls on) a record of every
// request and replies forced by a test.
#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devserver {

namespace json = boost::json;

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

struct ForcedReply {
  int status = 500;
  std::string body;
  int delayMS = 0;
  int remaining = 1;  // how many requests it answers; -1 for all
};

struct ServerState {
  std::set<std::string> tokens;  // empty: every non-empty token is accepted
  bool testControls = false;

  std::vector<json::object> httpTunnels;
  std::vector<json::object> tcpTunnels;
  int httpLimit = 5;
  int nextTunnelNumber = 1;
  json::object listingOverrides;  // members that replace computed ones in GET /v1/tunnels

  json::object versionReply;    // GET /v1/version
  json::array privateServices;  // GET /v1/private/services
  int versionDelayMS = 0;       // artificial delay (for relay-node instances)
  std::string downloadsDir;     // client builds served and announced; "" for none

  // How many agent channels are connected now (kept by the agent hub).
  std::function<std::size_t()> connectedSessions = [] { return std::size_t{0}; };

  std::deque<RecordedRequest> requests;       // newest last, bounded
  std::map<std::string, ForcedReply> forced;  // by path

  // "" when the bearer token is accepted, else the 401 reason.
  std::string checkToken(const std::string& authorization) const;
  void record(RecordedRequest request);
  json::object tunnelList() const;
};

// The string member, or empty when it is missing or not a string.
std::string textOf(const json::object& o, std::string_view key);

}  // namespace devserver
