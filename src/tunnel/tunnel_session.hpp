#pragma once
// One public tunnel: keeps a control channel open to the API server,
// registers its HTTP or TCP tunnel after every (re)connection, forwards what
// the server sends to the local service, reconnects with growing waits, shows
// its meter, and removes its tunnel when it ends. Everything runs on the
// event loop thread.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/control_channel.hpp"
#include "channel/liveness.hpp"
#include "channel/ws_conn.hpp"
#include "cli/command_env.hpp"
#include "core/context.hpp"
#include "meter/traffic_meter.hpp"
#include "state/options.hpp"
#include "tunnel/http_request_codec.hpp"
#include "tunnel/local_http_client.hpp"
#include "tunnel/local_tcp_conn.hpp"
#include "tunnel/tcp_messages.hpp"
#include "tunnel/tunnel_printer.hpp"

namespace halvern {

inline constexpr int kHTTPSlots = 32;
inline constexpr auto kLocalHTTPTimeout = std::chrono::seconds(60);
inline constexpr std::size_t kMaxLocalResponseBytes = 16777216;
// Request bodies held at once by a session's HTTP exchanges; beyond it new
// requests get the busy reply, so the public side cannot fill the memory.
inline constexpr std::size_t kHTTPRequestBytesBudget = 256u << 20;

struct HttpTunnelResponse {
  std::string ID, SessionID, URL;
  static Error decode(const json::value& value, HttpTunnelResponse& out);
};

struct TcpTunnelResponse {
  std::string ID, SessionID, Address, Subdomain;
  std::int64_t RemotePort = 0;
  static Error decode(const json::value& value, TcpTunnelResponse& out);
};

// What a command sets before run: an HTTP tunnel (httpLocalURL) or a TCP
// tunnel (tcpLocalPort), and how it is reached.
struct TunnelSessionOptions {
  Options opts;                // server and token
  std::string sessionFileKey;  // where the session ID is kept between runs
  std::string clientLabel;     // empty: the default label
  std::string accessMode = "public";
  std::vector<std::string> allowedSources;
  std::string httpSubdomain, httpLocalURL;
  bool insecureLocalTLS = false;
  std::string tcpSubdomain;
  std::string tcpLocalHost;
  int tcpLocalPort = 0;
  // The meter to count and show the traffic; none: no meter.
  std::shared_ptr<TrafficMeter> meter;
  // What the service manager hears of this tunnel; empty: nothing.
  ReadinessPart readiness;
  // Waits after a lost channel; tests shorten them.
  std::chrono::steady_clock::duration initialDelay = kReconnectInitialDelay;
};

class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
 public:
  TunnelSession(CommandEnv& env, TunnelSessionOptions options);
  ~TunnelSession();

  // The reconnect loop; nothing when ctx ends, or a TerminalAuthError.
  asio::awaitable<Error> runContext(ContextPtr ctx);

 private:
  // The channel: its dial and hello, the registration that greets it and
  // its messages (tunnel_session.cpp).
  asio::awaitable<Result<std::shared_ptr<AgentWS>>> dialChannel(ContextPtr ctx);
  asio::awaitable<Error> readHello(std::shared_ptr<WsConn> conn);
  asio::awaitable<Error> onChannelOpened(ControlSession& session);
  void routeMessages(ControlChannel& channel);
  asio::awaitable<bool> handleText(ControlSession& session, std::string_view text);
  asio::awaitable<Error> handleHTTPRequestMessage(ControlSession& session, json::value& message);
  asio::awaitable<Error> handleTCPDataMessage(ControlSession& session, json::value& message);
  // A handler that is done without waiting.
  static asio::awaitable<Error> handled();
  void noteLost(const Error& err);
  asio::awaitable<void> renderMeter(ContextPtr ctx);
  asio::awaitable<void> sendJSON(std::shared_ptr<WsConn> conn, const json::value& message);
  // An already encoded message.
  asio::awaitable<void> sendText(std::shared_ptr<WsConn> conn, std::string text);
  std::string displayAddress() const;
  // The HTTP tunnel's address when the server names none.
  std::string defaultPublicURL() const;
  std::string localTCPAddress() const;

  // Registration of the tunnel, its removal and the saved session ID
  // (tunnel_registration.cpp).
  asio::awaitable<Error> ensureTunnelRegistered();
  // Posts one tunnel's registration, adopts the session ID the reply names
  // and keeps the tunnel's ID (a new ID forgets the reported lock holder).
  template <class Reply>
  asio::awaitable<Error> registerTunnel(std::string path, json::object body, std::string& tunnelID, Reply& reply);
  asio::awaitable<void> cleanup();
  asio::awaitable<void> saveSession(std::string id, Error* err);

  // Forwarding: HTTP (http_forward.cpp) and TCP (tcp_forward.cpp).
  // The message's body view must hold until this returns (it is decoded
  // before anything waits).
  asio::awaitable<void> dispatchHTTPRequest(ContextPtr ctx, std::shared_ptr<WsConn> conn, HttpRequestMessage message);
  struct PublicHTTPRequest;
  asio::awaitable<void> handleHTTPRequest(ContextPtr ctx, std::shared_ptr<WsConn> conn,
                                          std::unique_ptr<PublicHTTPRequest> request);
  asio::awaitable<Result<HttpResponse>> forwardHTTPRequest(ContextPtr ctx, std::unique_ptr<PublicHTTPRequest> request);
  asio::awaitable<void> handleTCPOpen(ContextPtr ctx, std::shared_ptr<WsConn> conn, json::value message);
  asio::awaitable<void> handleTCPData(std::shared_ptr<WsConn> conn, std::string id, std::string_view dataB64);
  void handleTCPClose(const json::value& message);
  void closeAllTCPConns();
  LocalHTTPClient& httpClient();

  // Dynamic access lock (dynamic_lock.cpp).
  asio::awaitable<void> reportDynamicLockIfNeeded(std::string state);
  asio::awaitable<Result<std::string>> fetchCurrentLockedIP();
  bool shouldReportLockIP(const std::string& address);
  void clearReportedLockIP() { reportedLockIP_.clear(); }

  CommandEnv& env_;
  const TunnelSessionOptions options_;
  std::shared_ptr<TrafficMeter> meter_;  // counts the forwarded bytes
  TunnelPrinter printer_;
  std::string clientLabel_;
  std::string sessionID_;
  std::string reportedLockIP_;
  std::string httpPublicURL_, httpTunnelID_;
  std::string tcpTunnelID_, tcpAddress_;
  std::map<std::string, std::shared_ptr<LocalTCPConn>> tcpConns_;
  // Streams dialing or open (their descriptors), and how many may be.
  std::size_t tcpStreamsOpen_ = 0;
  const std::size_t tcpStreamCap_;
  int httpSlotsInUse_ = 0;
  std::size_t httpBytesInFlight_ = 0;
  std::optional<URL> httpLocalOrigin_;  // httpLocalURL, parsed on first use
  std::unique_ptr<LocalHTTPClient> httpClient_;
};

}  // namespace halvern
