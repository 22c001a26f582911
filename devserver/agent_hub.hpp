#pragma once
// The control channels of connected agents and what rides on them: the
// WebSocket endpoint /v1/agent/connect with hello and session resumption,
// tunnel registration, and the public ingress that turns public HTTP
// requests and TCP connections into channel messages.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "byte_budget.hpp"
#include "channel/corked_stream.hpp"
#include "core/wakeup.hpp"
#include "http_server.hpp"
#include "server_state.hpp"
#include "threads.hpp"

namespace devserver {

namespace websocket = beast::websocket;

struct PublicTCPConn;
struct AgentHub;

// What the public ingress lets wait for one channel, as a front door's
// backpressure: a public TCP connection is read only while fewer than
// kPendingBytesPerConnection of its messages wait, and a public sender
// (TCP or HTTP) goes on only while the channel's whole outbox is below
// kOutboxBytesPerChannel. Reading resumes as the writer drains them.
inline constexpr std::size_t kPendingBytesPerConnection = 1u << 20;
inline constexpr std::size_t kOutboxBytesPerChannel = 8u << 20;

// A message waiting for the channel's writer, with its share of the budgets
// it counts against; they get it back once the message is on the wire.
struct OutboxEntry {
  std::string text;
  std::shared_ptr<void> channelHold, senderHold;
};

// One connected control channel.
struct AgentConn : std::enable_shared_from_this<AgentConn> {
  AgentConn(beast::tcp_stream stream)
      : ws(std::move(stream)),
        wake(ws.get_executor()),
        outboxBudget(std::make_shared<ByteBudget>(executors().hub, kOutboxBytesPerChannel)) {}
  std::string sessionID, token, label;
  std::map<std::string, std::string> upgradeHeaders;  // lower-cased names
  // The writer sends what is queued at one moment in one socket write.
  websocket::stream<halvern::CorkedStream<beast::tcp_stream>> ws;
  std::deque<OutboxEntry> outbox;
  halvern::Wakeup wake;
  std::shared_ptr<ByteBudget> outboxBudget;  // every message queued, and bodies on their way
  bool closed = false;
  int closeCode = 0;  // a close frame to send once the outbox is written
  std::string closeReason;
  std::map<std::string, std::shared_ptr<PublicTCPConn>> tcpConns;

  // The message counts against the outbox's budget, and against the
  // sender's own one when it has one, until it is written.
  void send(const json::value& message, const std::shared_ptr<ByteBudget>& sender = nullptr);
  void sendText(std::string text, const std::shared_ptr<ByteBudget>& sender = nullptr);
  void drop();
  // Writes what is queued, then a close frame with the code, then drops.
  void closeWith(int code, std::string reason);
};

// A public TCP client of a TCP tunnel.
struct PublicTCPConn {
  explicit PublicTCPConn(tcp::socket s)
      : socket(std::move(s)),
        wake(socket.get_executor()),
        pending(std::make_shared<ByteBudget>(executors().hub, kPendingBytesPerConnection)) {}
  tcp::socket socket;
  halvern::Wakeup wake;
  std::shared_ptr<ByteBudget> pending;  // its messages waiting for the channel
  std::deque<std::string> outbox;       // bytes from the agent, in order
  std::optional<bool> opened;
  bool agentClosed = false;
  bool closed = false;
  void close();
};

struct PendingHTTP {
  explicit PendingHTTP(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::string sessionID;
  std::optional<json::object> response;
};

// A message of a type the hub does not handle itself, with its text as read.
using AgentMessageHandler = std::function<void(AgentConn&, const json::object&, std::string_view raw)>;

// Eight random hex digits and "_".
std::string randomIDTag();

struct AgentHub {
  explicit AgentHub(ServerState& state);
  ServerState& state;
  std::map<std::string, std::shared_ptr<AgentConn>> agents;  // connected, by session ID
  std::map<std::string, std::string> sessionTokens;          // every session ever greeted
  std::map<std::string, std::shared_ptr<PendingHTTP>> pendingHTTP;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> tcpListeners;  // by tunnel ID
  // Handlers for further message types (private services, relays).
  std::map<std::string, AgentMessageHandler> handlers;
  // Called once when a greeted channel ends (not when its session moved on).
  std::vector<std::function<void(AgentConn&)>> onDisconnect;
  // The close codes clients sent, as {session ID, code}, oldest first.
  std::vector<std::pair<std::string, int>> clientCloses;
  // The "tcp_closed" messages agents sent, as {connection ID, reason}, oldest first.
  std::vector<std::pair<std::string, std::string>> tcpCloses;
  std::string ingressHost = "localhost";
  unsigned short ingressPort = 0;
  std::atomic<int> nextID = 1;  // newID may be called off the hub
  // Random per process, so that IDs of one run never come back in the next:
  // clients keep session and tunnel IDs across a restart of the server.
  const std::string idTag = randomIDTag();

  std::string newID(const std::string& prefix) { return prefix + idTag + std::to_string(nextID.fetch_add(1)); }
  AgentConn* agent(const std::string& sessionID);
  void markSession(const std::string& sessionID, bool connected, const std::string& label);
  // Closes TCP listeners whose tunnel is gone.
  void sweepListeners();
  asio::awaitable<void> sweepLoop(halvern::ContextPtr ctx);
};

// The client address may use the tunnel (access modes, dynamic lock).
bool accessAllowed(json::object& tunnel, const std::string& clientIP);

void addAgentRoutes(Router& router, AgentHub& hub);
void addTunnelRoutes(Router& router, AgentHub& hub, asio::any_io_executor ex, halvern::ContextPtr ctx);
void addAgentTestRoutes(Router& router, AgentHub& hub);
// Public HTTP ingress: routes by the first label of Host.
void addIngressRoutes(Router& router, AgentHub& hub);
asio::awaitable<void> serveTCPIngress(std::shared_ptr<tcp::acceptor> acceptor, AgentHub& hub, std::string tunnelID);
// The agent side of "tcp_opened", "tcp_data", "tcp_closed", "http_response"
// (whose reply is moved out of the message).
void handleAgentMessage(AgentHub& hub, AgentConn& agent, json::object& message, std::string_view raw);

}  // namespace devserver
