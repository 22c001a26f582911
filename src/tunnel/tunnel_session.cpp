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

  Error result;
  auto delay = options_.initialDelay;
  while (!ctx->done()) {
    Error err = co_await runConnected(ctx);
    if (ctx->done() || !err) break;
    if (auto terminal = findError<TerminalAuthError>(err)) {
      printer_.setState("stopped");
      result = terminal;
      break;
    }
    printer_.setState("reconnecting");
    printer_.warn("connection lost: " + err.message() + "\n", {{"event", "reconnecting"}});
    pathCounters().reconnectsLost.fetch_add(1, std::memory_order_relaxed);
    bool waited = co_await sleepFor(ctx, delay);
    if (!waited) break;
    delay = nextReconnectDelay(delay);
  }
  if (meterCtx) meterCtx->cancel();
  printer_.finish();
  co_await cleanup();
  co_return result;
}

asio::awaitable<Error> TunnelSession::runConnected(ContextPtr ctx) {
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

  // The tasks of this connection live in their own scope, ended when the
  // attempt returns; a signal while dialing or greeting closes the
  // connection at once, later it lets the close frame go out first.
  auto live = Context::background(ctx->executor());
  bool connected = false;
  ScopedHook interrupt(ctx, [conn, &connected] {
    if (!connected) conn->closeNow();
  });
  struct EndAttempt {
    ContextPtr live;
    std::shared_ptr<WsConn> conn;
    TunnelSession* session;
    ~EndAttempt() {
      session->closeAllTCPConns();
      live->cancel();
      conn->closeNow();
    }
  } end{live, conn, this};

  Error hello = co_await readHello(conn);
  if (hello) co_return ctx->done() ? Error{} : hello;
  if (ctx->done()) co_return Error{};
  // From here on the channel is greeted: an interrupt lets the close frame
  // go out once the registration request has returned.
  connected = true;
  printer_.setState("registering");
  Error registered = co_await ensureTunnelRegistered();
  if (ctx->done()) {
    printer_.setState("stopping");
    co_await conn->close(kCloseFrameTimeout);
    co_return Error{};
  }
  if (registered) co_return classifyTerminalAuthError(registered);

  if (!httpTunnelID_.empty()) printer_.forwarding(displayAddress(), options_.httpLocalURL);
  if (!tcpTunnelID_.empty()) printer_.forwarding(tcpAddress_, localTCPAddress());
  printer_.setState("connected");

  // Wait for the read loop's end or the end of ctx, whichever comes first.
  Wakeup wake(ctx->executor());
  auto readResult = std::make_shared<std::optional<Error>>();
  live->spawn([](std::shared_ptr<TunnelSession> s, ContextPtr live, std::shared_ptr<WsConn> conn,
                 std::shared_ptr<std::optional<Error>> out, Wakeup* wake) -> asio::awaitable<void> {
    Error err = co_await s->readLoop(live, conn);
    *out = err;
    if (!live->done()) wake->notify();
  }(self, live, conn, readResult, &wake));
  live->spawn(keepChannelAlive(live, conn, &pathCounters().controlRTTNanos));
  ScopedHook wakeOnEnd(ctx, [&wake] { wake.notify(); });
  while (!readResult->has_value() && !ctx->done()) co_await wake.wait();
  if (readResult->has_value()) {
    closeAllTCPConns();
    co_return **readResult;
  }
  closeAllTCPConns();
  printer_.setState("stopping");
  co_await conn->close(kCloseFrameTimeout);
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

asio::awaitable<Error> TunnelSession::readLoop(ContextPtr ctx, std::shared_ptr<WsConn> conn) {
  auto self = shared_from_this();
  while (true) {
    // The text lies in the connection's read buffer until the next read.
    auto text = co_await conn->readInPlace();
    if (!text) co_return text.error();
    // The busiest messages are read straight from the frame.
    if (auto data = scanDataMessage(*text); data && data->type == kTCPDataType) {
      std::string id(data->connectionID);
      co_await handleTCPData(conn, std::move(id), data->dataB64);
      continue;
    }
    if (auto request = scanHttpRequest(*text)) {
      co_await dispatchHTTPRequest(ctx, conn, std::move(*request));
      continue;
    }
    auto message = decodeMessage(*text);
    if (!message) co_return message.error();
    std::string type = messageType(*message);
    if (type == kHTTPRequestType) {
      // (named first: GCC 12 mishandles temporaries inside co_await)
      HttpRequestMessage request = httpRequestFromJSON(*message);
      co_await dispatchHTTPRequest(ctx, conn, std::move(request));
    } else if (type == kTCPDataType) {
      std::string id = asString(*message, kConnectionIDKey);
      std::string data = asString(*message, kDataB64Key);
      co_await handleTCPData(conn, std::move(id), data);
    } else if (type == kTCPOpenType) {
      ctx->spawn(handleTCPOpen(ctx, conn, std::move(*message)));
    } else if (type == kTCPClosedType) {
      handleTCPClose(*message);
    } else if (type == kHelloType) {
      std::string id = helloSessionID(*message);
      if (!id.empty() && id != sessionID_) {
        sessionID_ = id;
        ctx->spawn(saveSession(id, nullptr));
      }
    }
  }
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
    if (ctx->done()) break;
    printer_.showMeter(s, displayAddress());
  }
}

}  // namespace halvern
