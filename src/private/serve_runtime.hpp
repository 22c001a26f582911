#pragma once
// The hosting runtime of `serve`: keeps a control channel to the API server,
// registers this machine's private services on it (again every minute),
// hands direct-connection authorizations to the direct server, carries
// relayed streams to the local services, and writes its status file every
// second. It holds an authorization lease that each accepted registration
// renews; when the lease runs out the runtime stops offering its services.
// Everything runs on the event loop thread.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/agent_ws.hpp"
#include "channel/control_channel.hpp"
#include "channel/liveness.hpp"
#include "cli/command_env.hpp"
#include "core/context.hpp"
#include "core/service_readiness.hpp"
#include "direct/authorization_lease.hpp"
#include "meter/traffic_meter.hpp"
#include "private/app_config.hpp"
#include "private/direct_path.hpp"
#include "private/identity.hpp"
#include "private/relay_streams.hpp"
#include "private/runtime_status.hpp"
#include "state/options.hpp"

namespace halvern {

inline constexpr const char* kServeMode = "destination serve";
inline constexpr const char* kRevokedMessage = "private service authorization revoked";
// The close code with which the server revokes this machine's authorization.
inline constexpr int kRevokedCloseCode = 4001;

// A control channel that ends sooner than this after its hello counts as a
// failed attempt: the next one waits, and the waits grow. Long enough to
// cover the hello, the registration and its answer on a slow path.
inline constexpr auto kSettledChannel = std::chrono::seconds(10);
// After this many such channels in a row, one warning names the likely cause.
inline constexpr int kShortLivedWarnAfter = 3;
// That warning: another process that shares the machine ID (and so its
// session) pushes this one out each time it connects.
std::string shortLivedChannelsWarning(const std::string& machineID);

// How the hosting runtime reads a "private_register_result": only the
// boolean true accepts, only the boolean false refuses (with "error").
struct RegisterResult {
  enum class Kind { accepted, refused, malformed } kind = Kind::malformed;
  std::string error;
};
RegisterResult registerResultFrom(const boost::json::value& message);

// Where a "private_relay_open" asks the hosting side to dial: "local_host"
// trimmed (127.0.0.1 when blank or missing), "local_port" truncated to an
// integer (numbers written as text count).
struct RelayOpenTarget {
  std::string host;
  int port = 0;
};
RelayOpenTarget relayOpenTarget(const boost::json::value& message);

class PrivateServeRuntime : public std::enable_shared_from_this<PrivateServeRuntime> {
 public:
  explicit PrivateServeRuntime(CommandEnv& env);

  CommandEnv& env;
  Options opts;
  AppConfig cfg;  // "services" holds the private services only
  std::string configPath;
  std::string machineID;
  std::string machineName;
  ServiceTable services;                        // built once, never changed
  std::shared_ptr<PrivateDirectServer> direct;  // none without the direct path
  std::shared_ptr<AgentWS> ws;                  // the current control channel
  std::shared_ptr<RelayStreams> relays;
  std::shared_ptr<TrafficMeter> meter;
  std::string meterMode;
  ReadinessPart readiness;  // alive while "connected"

  // Timing; tests shorten them.
  std::chrono::steady_clock::duration refreshInterval = std::chrono::seconds(60);
  std::chrono::steady_clock::duration leaseDuration = PrivateAuthorizationLease::kDefaultDuration;
  std::chrono::steady_clock::duration initialDelay = kReconnectInitialDelay;
  std::chrono::steady_clock::duration statusInterval = std::chrono::seconds(1);
  std::chrono::steady_clock::duration settledChannel = kSettledChannel;

  const ServiceTable& currentServices() const { return services; }

  // Bumped each time the direct server's candidates change; a registration
  // that carries an older one is sent again at once.
  std::uint64_t candidatesVersion = 0;
  std::uint64_t registeredCandidates = 0;
  void noteCandidatesChanged();

  // The "private_register" message of the current services and direct path.
  boost::json::value registerMessage() const;
  asio::awaitable<Error> registerServices();
  // What the status file says now (rates advanced here when no meter task runs).
  PrivateRuntimeStatus statusSnapshot();
  asio::awaitable<void> writeStatusSnapshot();
  asio::awaitable<void> writeStatusLoop(ContextPtr ctx);

  // Connects, registers and reads until a definitive failure, the end of ctx
  // or the end of the lease; reconnects after anything else.
  asio::awaitable<Error> runControlLoop(ContextPtr ctx, std::string sessionFileKey);
  asio::awaitable<void> refreshRegistrations(ContextPtr ctx, std::shared_ptr<AgentWS> conn);

  // Relayed streams (serve_relay.cpp).
  asio::awaitable<void> handleRelayOpen(ContextPtr ctx, boost::json::value message);
  asio::awaitable<void> sendText(std::string text);

  std::vector<std::string> meterLines(const std::string& state, std::uint64_t sent, std::uint64_t received,
                                      double sendRate, double recvRate) const;
  void setState(const std::string& state);
  void logWarn(std::string_view text, const LogFacts& facts = {});

 private:
  // The control channel's dial, its greeting (the registration) and the
  // answer to it.
  asio::awaitable<Result<std::shared_ptr<AgentWS>>> dialChannel(ContextPtr ctx, std::string sessionFileKey,
                                                                std::string label);
  asio::awaitable<Error> onChannelOpened(ControlSession& session);
  asio::awaitable<Error> handleRegisterResult(const boost::json::value& message,
                                              std::shared_ptr<PrivateAuthorizationLease> lease);
  void onChannelLost(const Error& err, const ReconnectWaits& waits);

  std::function<void()> wakeRefresh_;  // set while a refresh task waits
  std::string lastSession_;            // the session the server greeted the last channel with
};

// The hosting runtime for the private services of cfg; returns when its
// control loop ends (no error when ctx ended). A starter, when given, brings
// up the direct server first; its failure is returned.
asio::awaitable<Error> runConfiguredPrivateServe(CommandEnv& env, ContextPtr ctx, Options opts, std::string configPath,
                                                 AppConfig cfg, std::string meterMode,
                                                 DirectServerStarter startDirect = {}, ReadinessPart readiness = {});

}  // namespace halvern
