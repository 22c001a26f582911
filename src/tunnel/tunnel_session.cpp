#include "tunnel/tunnel_session.hpp"

#include "api/auth_errors.hpp"
#include "channel/agent_ws.hpp"
#include "channel/data_message.hpp"
#include "channel/envelope.hpp"
#include "channel/ws_url.hpp"
#include "cli/json_convert.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "core/wakeup.hpp"
#include "meter/path_counters.hpp"
#include "state/session_lock.hpp"
#include "state/session_state.hpp"
#include "tunnel/tcp_stream_limit.hpp"

namespace halvern {

TunnelSession::TunnelSession(CommandEnv& env, TunnelSessionOptions options)
    : env_(env),
      options_(std::move(options)),
      meter_(options_.meter),
      printer_(options_.meter, options_.readiness),
      clientLabel_(options_.clientLabel),
      tcpStreamCap_(tcpStreamLimit()) {}

TunnelSession::~TunnelSession() = default;

asio::awaitable<Error> TunnelSession::runContext(ContextPtr ctx) {
  auto self = shared_from_this();
  if (clientLabel_.empty()) clientLabel_ = defaultClientLabel();
  // Jobs for the pool are named first: GCC 12 mishandles temporaries with
  // destructors inside a co_await expression.
  std::string key = options_.sessionFileKey;
  auto lockSession = [&key]() { return SessionLock::acquire(key, "tunnel"); };
  auto lock = co_await env_.pool.run(lockSession);
  if (!lock) co_return lock.error();
  auto load = [&key]() -> Result<std::string> { return loadSessionID(key); };
  auto loaded = co_await env_.pool.run(load);
  if (loaded) sessionID_ = *loaded;
  ContextPtr meterCtx;
  if (printer_.hasMeter()) {
    printer_.setState("starting");
    meterCtx = Context::withCancel(ctx);
    meterCtx->spawn(renderMeter(meterCtx));
  }

  ReconnectPolicy policy;
  policy.afterLoss = ReconnectPolicy::AfterLoss::wait;
  policy.initialDelay = options_.initialDelay;
  ControlChannel::Hooks hooks;
  hooks.opened = [this](ControlSession& session) { return onChannelOpened(session); };
  hooks.dialFailed = [this](const Error& err) { noteLost(err); };
  hooks.lost = [this](const Error& err, const ReconnectWaits&) { noteLost(err); };
  hooks.ended = [this] { closeAllTCPConns(); };
  hooks.stopping = [this] {
    closeAllTCPConns();
    printer_.setState("stopping");
    return std::vector<std::string>{};
  };
  ControlChannel::Dial dial = [this](ContextPtr dialCtx) { return dialChannel(std::move(dialCtx)); };
  ControlChannel channel(std::move(dial), policy, std::move(hooks));
  channel.recordRoundTrips(&pathCounters().controlRTTNanos);
  routeMessages(channel);
  Error result = co_await channel.run(ctx);
  if (result) printer_.setState("stopped");
  if (meterCtx) meterCtx->cancel();
  printer_.finish();
  co_await cleanup();
  co_return result;
}

void TunnelSession::noteLost(const Error& err) {
  printer_.setState("reconnecting");
  printer_.warn("connection lost: " + err.message() + "\n", {{"event", "reconnecting"}});
  pathCounters().reconnectsLost.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<Result<std::shared_ptr<AgentWS>>> TunnelSession::dialChannel(ContextPtr ctx) {
  auto self = shared_from_this();
  printer_.setState("connecting");
  auto url = agentConnectURL(options_.opts.Server, sessionID_);
  if (!url) co_return url.error();
  WsDialOptions options;
  options.headers = agentUpgradeHeaders(options_.opts.Token, clientLabel_, false);
  options.handshakeTimeout = kHandshakeTimeout;
  std::optional<HandshakeResponse> refused;
  auto dialed = co_await WsConn::dial(ctx, *url, options, &refused);
  if (!dialed) co_return classifyHandshakeError(dialed.error(), refused);
  auto conn = *dialed;
  // A signal while greeting closes the connection at once; later it lets
  // the close frame go out first.
  ScopedHook interrupt(ctx, [conn] { conn->closeNow(); });
  Error hello = co_await readHello(conn);
  if (hello) {
    conn->closeNow();
    co_return hello;
  }
  co_return std::make_shared<AgentWS>(conn, sessionID_);
}

asio::awaitable<Error> TunnelSession::onChannelOpened(ControlSession&) {
  auto self = shared_from_this();
  printer_.setState("registering");
  Error registered = co_await ensureTunnelRegistered();
  if (registered) co_return classifyTerminalAuthError(registered);
  if (!httpTunnelID_.empty()) printer_.forwarding(displayAddress(), options_.httpLocalURL);
  if (!tcpTunnelID_.empty()) printer_.forwarding(tcpAddress_, localTCPAddress());
  printer_.setState("connected");
  co_return Error{};
}

asio::awaitable<Error> TunnelSession::readHello(std::shared_ptr<WsConn> conn) {
  auto text = co_await conn->read();
  if (!text) co_return text.error();
  auto message = decodeMessage(*text);
  if (!message) co_return message.error();
  std::string type = messageType(*message);
  if (type == kHelloType) {
    std::string id = helloSessionID(*message);
    if (id.empty()) co_return makeError(kHelloWithoutSessionID);
    sessionID_ = id;
    Error err;
    co_await saveSession(id, &err);
    co_return err;
  }
  co_return makeError("expected hello message, got " + quote(asString(*message, kTypeKey)));
}

void TunnelSession::routeMessages(ControlChannel& channel) {
  channel.onText([this](ControlSession& session, std::string_view text) { return handleText(session, text); });
  channel.on(std::string(kHTTPRequestType), [this](ControlSession& session, json::value& message) {
    return handleHTTPRequestMessage(session, message);
  });
  channel.on(std::string(kTCPDataType),
             [this](ControlSession& session, json::value& message) { return handleTCPDataMessage(session, message); });
  channel.on(std::string(kTCPOpenType), [this](ControlSession& session, json::value& message) {
    session.ctx->spawn(handleTCPOpen(session.ctx, session.channel->conn, std::move(message)));
    return handled();
  });
  channel.on(std::string(kTCPClosedType), [this](ControlSession&, json::value& message) {
    handleTCPClose(message);
    return handled();
  });
  channel.on(kHelloType, [this](ControlSession& session, json::value& message) {
    std::string id = helloSessionID(message);
    if (!id.empty() && id != sessionID_) {
      sessionID_ = id;
      session.ctx->spawn(saveSession(id, nullptr));
    }
    return handled();
  });
}

asio::awaitable<bool> TunnelSession::handleText(ControlSession& session, std::string_view text) {
  // The busiest messages are read straight from the frame.
  if (auto data = scanDataMessage(text); data && data->type == kTCPDataType) {
    std::string id(data->connectionID);
    co_await handleTCPData(session.channel->conn, std::move(id), data->dataB64);
    co_return true;
  }
  if (auto request = scanHttpRequest(text)) {
    co_await dispatchHTTPRequest(session.ctx, session.channel->conn, std::move(*request));
    co_return true;
  }
  co_return false;
}

asio::awaitable<Error> TunnelSession::handled() { co_return Error{}; }

asio::awaitable<Error> TunnelSession::handleHTTPRequestMessage(ControlSession& session, json::value& message) {
  // (named first: GCC 12 mishandles temporaries inside co_await)
  HttpRequestMessage request = httpRequestFromJSON(message);
  co_await dispatchHTTPRequest(session.ctx, session.channel->conn, std::move(request));
  co_return Error{};
}

asio::awaitable<Error> TunnelSession::handleTCPDataMessage(ControlSession& session, json::value& message) {
  std::string id = asString(message, kConnectionIDKey);
  std::string data = asString(message, kDataB64Key);
  co_await handleTCPData(session.channel->conn, std::move(id), data);
  co_return Error{};
}

asio::awaitable<void> TunnelSession::sendJSON(std::shared_ptr<WsConn> conn, const json::value& message) {
  std::string text = encodeMessage(message);
  co_await sendText(std::move(conn), std::move(text));
}

asio::awaitable<void> TunnelSession::sendText(std::shared_ptr<WsConn> conn, std::string text) {
  // A failed write shows itself to the read loop; nothing to do here.
  (void)co_await conn->send(std::move(text));
}

std::string TunnelSession::localTCPAddress() const {
  return joinHostPort(options_.tcpLocalHost, options_.tcpLocalPort);
}

std::string TunnelSession::defaultPublicURL() const {
  return "https://" + options_.httpSubdomain + "." + domainFromServer(options_.opts.Server);
}

// Until a tunnel is registered, the server's domain stands in for its address.
std::string TunnelSession::displayAddress() const {
  if (!httpTunnelID_.empty()) {
    return firstNonEmpty(httpPublicURL_, defaultPublicURL());
  }
  if (!tcpAddress_.empty()) return tcpAddress_;
  return domainFromServer(options_.opts.Server);
}

asio::awaitable<void> TunnelSession::renderMeter(ContextPtr ctx) {
  auto self = shared_from_this();
  if (!printer_.hasMeter()) co_return;
  while (true) {
    bool ticked = co_await sleepFor(ctx, std::chrono::seconds(1));
    if (!ticked) break;
    MeterSnapshot s = printer_.tick();
    co_await reportDynamicLockIfNeeded(s.state);
    // ctx may have ended during the report; drawing now could bring the meter back after
    // runContext has finished the display.
    if (ctx->done()) break;
    printer_.showMeter(s, displayAddress());
  }
}

}  // namespace halvern
