#pragma once
// The connect runtime: one private service of another machine made
// available on a local TCP address. Each accepted local connection tries the
// direct path (modes "auto" and "direct") and, in mode "auto" when that
// fails or in mode "relay", is carried through the server's relay over the
// one control channel, which is opened again whenever it is lost.
// Everything runs on the event loop thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/agent_ws.hpp"
#include "channel/control_channel.hpp"
#include "cli/command_env.hpp"
#include "core/context.hpp"
#include "core/service_readiness.hpp"
#include "core/wakeup.hpp"
#include "direct/port_mapper.hpp"
#include "meter/traffic_meter.hpp"
#include "private/app_config.hpp"
#include "private/connection_mode.hpp"
#include "private/direct_path.hpp"
#include "private/relay_streams.hpp"
#include "private/service_record.hpp"
#include "state/connect_status.hpp"
#include "state/options.hpp"

namespace halvern {

// After a gateway granted no mapping in time, connections leave it alone
// this long.
inline constexpr std::chrono::minutes kConnectPortMappingQuiet{5};
// After a gathering that no STUN server answered, connections in mode "auto"
// take the relay at once this long, instead of each waiting out the STUN
// timeout first; the next one after it asks again.
inline constexpr std::chrono::seconds kConnectUDPSilenceMemory{30};

inline constexpr const char* kPrivateConnectPath = "/v1/private/connect";
inline constexpr const char* kDefaultConnectListen = "127.0.0.1:10000";

// The answer to "private_relay_open": opened, or the server's reason why not.
struct RelayOpenResult {
  bool OK = false;
  std::string ErrorText;
};

// A relayed stream waiting for its "private_relay_opened": holds one result.
struct RelayWaiter {
  explicit RelayWaiter(const asio::any_io_executor& ex) : wake(ex) {}
  std::optional<RelayOpenResult> result;
  Wakeup wake;  // notified once result is in
};

class PrivateConnectRuntime : public std::enable_shared_from_this<PrivateConnectRuntime> {
 public:
  explicit PrivateConnectRuntime(CommandEnv& env)
      : env(env), channelOpened_(env.io.get_executor()), slotFreed_(env.io.get_executor()) {}

  CommandEnv& env;
  Options opts;
  PrivateServiceRecord target;
  ConnectionMode mode = ConnectionMode::Auto;
  std::string listen;
  std::vector<std::string> stun;
  std::shared_ptr<AgentWS> ws;  // the current control channel; none while it is reopened
  std::shared_ptr<TrafficMeter> meter;
  std::string meterMode;
  ReadinessPart readiness;  // alive while a control channel is open
  std::map<std::string, std::shared_ptr<RelayWaiter>> waiters;
  std::shared_ptr<RelayStreams> relays;  // the relayed streams ("conns")
  std::map<std::string, std::string> paths;
  // The direct path; none in a build without it.
  DirectTry tryDirect;
  std::chrono::steady_clock::duration relayOpenTimeout = std::chrono::seconds(20);
  // Direct tries to the target now in progress (from the attempt until the
  // connection ends); the hosting side takes no more than kDirectPreAuthSlots.
  std::size_t directInProgress = 0;

  // Sets up relays; call once the fields above are filled.
  void init();
  asio::awaitable<void> handleLocalConn(ContextPtr ctx, asio::ip::tcp::socket local);
  asio::awaitable<Result<PrivateConnectResponse>> createAttempt(std::vector<DirectCandidate> sources);
  void setPath(const std::string& id, const std::string& path) { paths[id] = path; }
  void clearPath(const std::string& id) {
    paths.erase(id);
    pathReasons.erase(id);
  }
  // Why a live connection took its path (a reason code), for `status`.
  std::map<std::string, std::string> pathReasons;
  // The target and every live connection's path and reason, as `status` reads them.
  ConnectStatus statusSnapshot() const;
  // Writes the snapshot when it has changed, once a second, until ctx ends.
  asio::awaitable<void> writeStatusLoop(ContextPtr ctx);
  // "direct:2 relay:1", or the mode when nothing is active.
  std::string currentPathLabel() const;
  // A log line, above the pinned meter when there is one.
  void logInfo(std::string_view text, const LogFacts& facts = {});
  void logWarn(std::string_view text, const LogFacts& facts = {});
  // Logs how the NAT maps this side's sockets when that differs from what
  // was logged last.
  void noteNatMapping(const NatMappingReport& report);
  std::vector<std::string> meterLines(std::uint64_t sent, std::uint64_t received, double sendRate,
                                      double recvRate) const;

  // Relayed streams (connect_relay.cpp).
  // `unsent`: bytes already read from the local connection (for a direct
  // try that was turned away), sent first once the stream is open.
  asio::awaitable<void> handleRelayConn(ContextPtr ctx, std::string id, asio::ip::tcp::socket local,
                                        std::string unsent = "");
  // The hosting side's answer to an open, read by the channel.
  asio::awaitable<Error> handleRelayOpened(const boost::json::value& message);
  asio::awaitable<void> sendText(std::string text);

  // The control channel's life (connect_channel.cpp). Reads the channel that
  // ws holds; when it is lost while ctx runs, the relayed streams on it end,
  // opens still waiting for their answer fail, and a new channel is dialed
  // at once, then with growing waits. An authorization failure that no new
  // channel can mend goes to onFatal, and the loop ends. A stop says goodbye
  // on whichever channel is open then.
  asio::awaitable<void> channelLoop(ContextPtr ctx, std::string sessionFileKey, std::string label,
                                    std::function<void(Error)> onFatal);
  // Waits until fewer than kDirectPreAuthSlots direct tries are in progress;
  // false when the deadline passes or ctx ends first.
  asio::awaitable<bool> waitForDirectSlot(ContextPtr ctx, std::chrono::steady_clock::time_point deadline);
  // A direct try has ended: wakes the connections waiting for a slot.
  void releaseDirectSlot();
  // A mapping of the connection's `port` on the gateway where it pays: this
  // side's NAT maps per destination, or the service's does while this one
  // is behind a NAT, and the service offers no mapping of its own. Waits
  // for it as long as gathering may; none otherwise.
  asio::awaitable<std::shared_ptr<PortMapper>> mapConnectionPort(ContextPtr ctx, const std::string& id, int port,
                                                                 NatMapping nat);

  // The open channel, waiting for one until the deadline while it is being
  // reopened; none when the deadline passes or ctx ends first.
  asio::awaitable<std::shared_ptr<AgentWS>> waitForChannel(ContextPtr ctx,
                                                           std::chrono::steady_clock::time_point deadline);

 private:
  void channelLost();
  void channelOpened(std::shared_ptr<AgentWS> channel);
  asio::awaitable<Error> onChannelOpened(std::shared_ptr<AgentWS> channel);
  asio::awaitable<Result<std::shared_ptr<AgentWS>>> dialChannel(ContextPtr ctx, std::string sessionFileKey,
                                                                std::string label);
  // A relayed stream has left the table while a channel was open: the end
  // it sent may sit unread on a path that has already died.
  void noteStreamEnded(const std::string& id);
  // Tells the hosting side, on a channel that has just opened, of the
  // streams whose end it may not have heard: the hosting side keeps its
  // relayed streams over a resumed session and would hold their local
  // connections for ever. A send that fails leaves the rest for the next
  // channel.
  asio::awaitable<void> reportEndedStreams(std::shared_ptr<AgentWS> channel);
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> recentEnds_;
  std::vector<std::string> unreportedEnds_;
  Wakeup channelOpened_;  // for the streams waiting for a channel
  Wakeup slotFreed_;      // for the connections waiting for a direct slot
  std::optional<NatMapping> loggedNat_;
  // Until then connections ask the gateway for no mapping: it granted none
  // in time last.
  std::chrono::steady_clock::time_point portMappingQuietUntil_{};
  // Until then this machine's UDP is taken as blocked: no STUN server
  // answered the last gathering.
  std::chrono::steady_clock::time_point udpSilentUntil_{};
  std::shared_ptr<GatewayMemory> gatewayMemory_ = std::make_shared<GatewayMemory>();
};

asio::awaitable<Error> cmdConnect(CommandEnv& env, CommandArgs args);
// The server that connections to target go through: its relay URL when it
// has one, else the relay selection's choice.
asio::awaitable<Options> connectOptionsFor(CommandEnv& env, Options opts, const PrivateServiceRecord& target,
                                           ContextPtr ctx);
// The STUN servers of the connecting side: the configuration's, else the server's.
asio::awaitable<std::vector<std::string>> connectStunServers(CommandEnv& env, const AppConfig& cfg,
                                                             const Options& opts);
// cmdConnect with the direct path given (none: direct tries fail).
asio::awaitable<Error> runPrivateConnect(CommandEnv& env, CommandArgs args, DirectTry tryDirect);

}  // namespace halvern
