#pragma once
// The private side of the stand-in server: the registry of services that
// hosting runtimes register over their control channels, connect attempts
// with per-attempt secrets, and the relay that carries private streams
// between a connecting and a hosting channel by connection ID.
#include <boost/json.hpp>
#include <map>
#include <set>
#include <string>

#include "agent_hub.hpp"

namespace devserver {

// One registered service, as listed, with where the hosting side dials it.
struct RegisteredService {
  json::object record;  // the listing's fields
  std::string token;
  std::string sessionID;
  std::string localHost;
  std::int64_t localPort = 0;
};

// One relayed stream: the connecting channel's session and the service
// (whose current hosting session receives the stream's messages).
struct RelayRoute {
  std::string connectSession;
  std::string serviceID;
  bool connectClosed = false;
  bool hostClosed = false;
};

struct PrivateHub {
  explicit PrivateHub(AgentHub& agents);
  AgentHub& agents;
  std::map<std::string, RegisteredService> services;  // by service ID
  std::map<std::string, RelayRoute> relays;           // by connection ID
  // Test controls: registrations refused with this error while count > 0.
  std::string refuseError;
  int refuseCount = 0;
  // Faults of the connect reply, for tests: a pin other than the one the
  // hosting side registered, and a secret other than the one it was given.
  std::string pinOverride;
  bool wrongSecret = false;
  std::uint64_t relayedMessages = 0;

  // Services registered under the token, followed by the seeded ones.
  json::array listFor(const std::string& token) const;
  const RegisteredService* find(const std::string& token, const std::string& serviceID) const;

  void handleRegister(AgentConn& agent, const json::object& message);
  void handleRelayOpen(AgentConn& agent, const json::object& message);
  void forwardRelay(AgentConn& agent, const json::object& message, std::string_view raw);
  void agentGone(AgentConn& agent);
};

void addPrivateHubRoutes(Router& router, PrivateHub& hub);

}  // namespace devserver
