#include "tunnel/tunnel_session.hpp"

#include "api/auth_errors.hpp"
#include "channel/agent_ws.hpp"
#include "channel/envelope.hpp"
#include "channel/ws_url.hpp"
#include "cli/console.hpp"
#include "cli/json_convert.hpp"
#include "core/json.hpp"
#include "core/signals.hpp"
#include "core/strings.hpp"
#include "core/tasks.hpp"
#include "core/url.hpp"
#include "core/wakeup.hpp"
#include "state/session_lock.hpp"
#include "state/session_state.hpp"

namespace halvern {

namespace {

json::value sourcesValue(const std::vector<std::string>& sources) {
  if (sources.empty()) return nullptr;
  json::array out;
  for (const auto& s : sources) out.emplace_back(s);
  return out;
}

}  // namespace

// "main.httpTunnelResponse" and its kin are the type labels of decoding
// errors that users and scripts see; they stay as they are.
Error HttpTunnelResponse::decode(const json::value& value, HttpTunnelResponse& out) {
  return JsonFields(value, "main.httpTunnelResponse").read("id", out.ID).read("session_id", out.SessionID)
      .read("url", out.URL).error();
}

Error TcpTunnelResponse::decode(const json::value& value, TcpTunnelResponse& out) {
  return JsonFields(value, "main.tcpTunnelResponse").read("id", out.ID).read("session_id", out.SessionID)
      .read("address", out.Address).read("remote_port", out.RemotePort).read("subdomain", out.Subdomain).error();
}

TunnelSession::~TunnelSession() = default;

asio::awaitable<Error> TunnelSession::run() {
  auto root = Context::background(env.io.get_executor());
  // Signals after the first are absorbed until the cleanup is over.
  SignalContext signals(env.io, root);
  co_return co_await runContext(signals.context());
}

asio::awaitable<Error> TunnelSession::runContext(ContextPtr ctx) {
  auto self = shared_from_this();
  if (clientLabel.empty()) clientLabel = defaultClientLabel();
  // Jobs for the pool are named first: GCC 12 mishandles temporaries with
  // destructors inside a co_await expression.
  std::string key = sessionFileKey;
  auto lockSession = [&key]() { return SessionLock::acquire(key, "tunnel"); };
  auto lock = co_await env.pool.run(lockSession);
  if (!lock) co_return lock.error();
  auto load = [&key]() -> Result<std::string> { return loadSessionID(key); };
  auto loaded = co_await env.pool.run(load);
  if (loaded) sessionID = *loaded;
  ContextPtr meterCtx;
  if (meter) {
    setMeterState("starting");
    meterCtx = Context::withCancel(ctx);
    meterCtx->spawn(renderMeter(meterCtx));
  }

  Error result;
  auto delay = initialDelay;
  while (!ctx->done()) {
    Error err = co_await runConnected(ctx);
    if (ctx->done() || !err) break;
    if (auto terminal = findError<TerminalAuthError>(err)) {
      setMeterState("stopped");
      result = terminal;
      break;
    }
    setMeterState("reconnecting");
    logWarnf("connection lost: " + err.message() + "\n");
    bool waited = co_await sleepFor(ctx, delay);
    if (!waited) break;
    delay = nextReconnectDelay(delay);
  }
  if (meterCtx) meterCtx->cancel();
  if (meter) meter->finish();
  co_await cleanup();
  co_return result;
}

asio::awaitable<Error> TunnelSession::runConnected(ContextPtr ctx) {
  auto self = shared_from_this();
  setMeterState("connecting");
  auto url = agentConnectURL(opts.Server, sessionID);
  if (!url) co_return url.error();
  WsDialOptions options;
  options.headers = agentUpgradeHeaders(opts.Token, clientLabel, false);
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
  setMeterState("registering");
  Error registered = co_await ensureTunnelRegistered();
  if (ctx->done()) {
    setMeterState("stopping");
    co_await conn->close(kCloseFrameTimeout);
    co_return Error{};
  }
  if (registered) co_return classifyTerminalAuthError(registered);

  const Palette& c = colors();
  if (!httpTunnelID.empty()) {
    writeOut(c.green + "forwarding " + displayAddress() + " -> " + httpLocalURL + "\n" + c.reset);
  }
  if (!tcpTunnelID.empty()) {
    writeOut(c.green + "forwarding " + tcpAddress + " -> " + localTCPAddress() + "\n" + c.reset);
  }
  setMeterState("connected");

  // Wait for the read loop's end or the end of ctx, whichever comes first.
  Wakeup wake(ctx->executor());
  auto readResult = std::make_shared<std::optional<Error>>();
  live->spawn([](std::shared_ptr<TunnelSession> s, ContextPtr live, std::shared_ptr<WsConn> conn,
                 std::shared_ptr<std::optional<Error>> out, Wakeup* wake) -> asio::awaitable<void> {
    Error err = co_await s->readLoop(live, conn);
    *out = err;
    if (!live->done()) wake->notify();
  }(self, live, conn, readResult, &wake));
  live->spawn(keepChannelAlive(live, conn));
  ScopedHook wakeOnEnd(ctx, [&wake] { wake.notify(); });
  while (!readResult->has_value() && !ctx->done()) co_await wake.wait();
  if (readResult->has_value()) {
    closeAllTCPConns();
    co_return **readResult;
  }
  closeAllTCPConns();
  setMeterState("stopping");
  co_await conn->close(kCloseFrameTimeout);
  co_return Error{};
}

asio::awaitable<void> TunnelSession::saveSession(std::string id, Error* err) {
  std::string key = sessionFileKey;
  auto save = [&key, &id]() -> Error { return saveSessionID(key, id); };
  Error e = co_await env.pool.run(save);
  if (err) *err = e;
}

asio::awaitable<Error> TunnelSession::readHello(std::shared_ptr<WsConn> conn) {
  auto text = co_await conn->read();
  if (!text) co_return text.error();
  auto message = decodeMessage(*text);
  if (!message) co_return message.error();
  std::string type = messageType(*message);
  if (type == "hello") {
    std::string id = helloSessionID(*message);
    if (id.empty()) co_return makeError("server hello did not include session_id");
    sessionID = id;
    Error err;
    co_await saveSession(id, &err);
    co_return err;
  }
  co_return makeError("expected hello message, got " + quote(asString(*message, "type")));
}

asio::awaitable<Error> TunnelSession::ensureTunnelRegistered() {
  auto adoptSession = [this](const std::string& id) -> asio::awaitable<Error> {
    if (id.empty()) co_return Error{};
    sessionID = id;
    Error err;
    co_await saveSession(id, &err);
    co_return err;
  };
  if (!httpLocalURL.empty()) {
    json::object body{{"session_id", sessionID},
                      {"subdomain", httpSubdomain},
                      {"local_url", httpLocalURL},
                      {"access_mode", accessMode},
                      {"allowed_sources", sourcesValue(allowedSources)}};
    HttpTunnelResponse reply;
    std::optional<json::value> payload = json::value(std::move(body));
    if (auto err = co_await env.api.requestInto(opts.Server, opts.Token, "POST", "/v1/tunnels/http",
                                                std::move(payload), reply)) {
      co_return err;
    }
    if (auto err = co_await adoptSession(reply.SessionID)) co_return err;
    if (reply.ID != httpTunnelID) clearReportedLockIP();
    httpTunnelID = reply.ID;
    httpPublicURL = firstNonEmpty(reply.URL, "https://" + httpSubdomain + "." + domainFromServer(opts.Server));
  }
  if (tcpLocalPort != 0) {
    json::object body{{"session_id", sessionID},
                      {"subdomain", tcpSubdomain},
                      {"local_host", tcpLocalHost},
                      {"local_port", tcpLocalPort},
                      {"access_mode", accessMode},
                      {"allowed_sources", sourcesValue(allowedSources)}};
    TcpTunnelResponse reply;
    std::optional<json::value> payload = json::value(std::move(body));
    if (auto err = co_await env.api.requestInto(opts.Server, opts.Token, "POST", "/v1/tunnels/tcp",
                                                std::move(payload), reply)) {
      co_return err;
    }
    if (auto err = co_await adoptSession(reply.SessionID)) co_return err;
    if (reply.ID != tcpTunnelID) clearReportedLockIP();
    tcpTunnelID = reply.ID;
    tcpRemotePort = static_cast<int>(reply.RemotePort);
    tcpAddress = reply.Address;
  }
  co_return Error{};
}

asio::awaitable<Error> TunnelSession::readLoop(ContextPtr ctx, std::shared_ptr<WsConn> conn) {
  auto self = shared_from_this();
  while (true) {
    auto text = co_await conn->read();
    if (!text) co_return text.error();
    auto message = decodeMessage(*text);
    if (!message) co_return message.error();
    std::string type = messageType(*message);
    if (type == "http_request") {
      co_await dispatchHTTPRequest(ctx, conn, std::move(*message));
    } else if (type == "tcp_data") {
      co_await handleTCPData(conn, *message);
    } else if (type == "tcp_open") {
      ctx->spawn(handleTCPOpen(ctx, conn, std::move(*message)));
    } else if (type == "tcp_closed") {
      handleTCPClose(*message);
    } else if (type == "hello") {
      std::string id = helloSessionID(*message);
      if (!id.empty() && id != sessionID) {
        sessionID = id;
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

asio::awaitable<void> TunnelSession::cleanup() {
  closeAllTCPConns();
  if (!httpTunnelID.empty()) {
    httpPublicURL.clear();
    std::string path = "/v1/tunnels/http/" + httpTunnelID;
    (void)co_await env.api.request(opts.Server, opts.Token, "DELETE", std::move(path), std::nullopt, nullptr);
    httpTunnelID.clear();
  }
  if (!tcpTunnelID.empty()) {
    std::string path = "/v1/tunnels/tcp/" + tcpTunnelID;
    (void)co_await env.api.request(opts.Server, opts.Token, "DELETE", std::move(path), std::nullopt, nullptr);
    tcpTunnelID.clear();
  }
  std::string key = sessionFileKey;
  auto remove = [&key]() -> Error { return deleteSessionID(key); };
  (void)co_await env.pool.run(remove);
}

void TunnelSession::setMeterState(const std::string& state) {
  if (meter) meter->setState(state);
}

std::string TunnelSession::localTCPAddress() const { return joinHostPort(tcpLocalHost, tcpLocalPort); }

std::string TunnelSession::displayAddress() const {
  if (!httpTunnelID.empty()) {
    return firstNonEmpty(httpPublicURL, "https://" + httpSubdomain + "." + domainFromServer(opts.Server));
  }
  if (!tcpAddress.empty()) return tcpAddress;
  return domainFromServer(opts.Server);
}

std::vector<std::string> TunnelSession::meterLines(const MeterSnapshot& s) const {
  const Palette& c = colors();
  std::string stateColor = s.state == "connected" ? c.green : c.warn;
  return {
      c.label + "Tunnel:" + c.reset + " " + displayAddress(),
      c.label + "State:" + c.reset + " " + stateColor + s.state + c.reset,
      c.label + "Upload:" + c.reset + " " + formatBytes(s.sendRate) + "/s  " + c.label + "Total sent:" + c.reset + " " +
          formatBytes(static_cast<double>(s.sentTotal)),
      c.label + "Download:" + c.reset + " " + formatBytes(s.recvRate) + "/s  " + c.label + "Total recv:" + c.reset +
          " " + formatBytes(static_cast<double>(s.recvTotal)),
  };
}

asio::awaitable<void> TunnelSession::renderMeter(ContextPtr ctx) {
  auto self = shared_from_this();
  if (!meter) co_return;
  while (true) {
    bool ticked = co_await sleepFor(ctx, std::chrono::seconds(1));
    if (!ticked) break;
    MeterSnapshot s = meter->tick();
    co_await reportDynamicLockIfNeeded(s.state);
    if (ctx->done()) break;
    auto lines = meterLines(s);
    if (meter->interactive()) {
      meter->renderPinnedLines(lines);
    } else if (meter->shouldPrintPlain(s)) {
      writeOut(join(lines, " | ") + "\n");
    }
  }
}

void TunnelSession::logWarnf(std::string_view text) {
  if (meter) meter->clearPinnedBlock();
  writeErr(colors().warn + std::string(text) + colors().reset);
}

}  // namespace halvern
