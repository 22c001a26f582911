/*
 * Opens a private runtime's control channel and carries JSON messages over it.
 * connectAgentWSContext loads the saved session id, dials with it in the URL, waits for the
 * server's hello and saves the id found there; only then does an AgentWS exist. Each failure after
 * the dial closes the connection before the error is returned.
 */
#include "channel/agent_ws.hpp"

#include "api/api_client.hpp"
#include "api/auth_errors.hpp"
#include "channel/envelope.hpp"
#include "channel/message_keys.hpp"
#include "channel/ws_url.hpp"
#include "cli/json_convert.hpp"
#include "state/session_state.hpp"

namespace halvern {

std::vector<std::pair<std::string, std::string>> agentUpgradeHeaders(const std::string& token,
                                                                     const std::string& clientLabel,
                                                                     bool withCapabilities) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + token},
      {kVersionHeader, kClientVersion},
  };
  if (withCapabilities) headers.emplace_back(kCapabilitiesHeader, kDirectAuthCapability);
  if (!clientLabel.empty()) headers.emplace_back(kClientLabelHeader, clientLabel);
  return headers;
}

asio::awaitable<Error> AgentWS::sendJSON(const boost::json::value& message) {
  std::string text = encodeMessage(message);
  Error err = co_await conn->write(std::move(text));
  co_return err;
}

asio::awaitable<Result<boost::json::value>> AgentWS::readJSON() {
  auto text = co_await conn->read();
  if (!text) co_return text.error();
  // A message that cannot be decoded is returned as an error with the connection left open; the
  // caller decides whether to go on.
  co_return decodeMessage(*text);
}

asio::awaitable<void> AgentWS::close() { co_await conn->close(kCloseFrameTimeout); }

asio::awaitable<Result<std::shared_ptr<AgentWS>>> connectAgentWSContext(WorkerPool& pool, ContextPtr ctx,
                                                                        std::string server, std::string token,
                                                                        std::string sessionFileKey,
                                                                        std::string clientLabel) {
  auto load = [&]() -> Result<std::string> { return loadSessionID(sessionFileKey); };
  auto saved = co_await pool.run(load);
  // A failed load is not fatal: the dial goes on with an empty id.
  std::string savedID = saved ? *saved : std::string();
  auto url = agentConnectURL(server, savedID);
  if (!url) co_return url.error();

  WsDialOptions options;
  options.headers = agentUpgradeHeaders(token, clientLabel, true);
  options.handshakeTimeout = kHandshakeTimeout;
  std::optional<HandshakeResponse> refused;
  auto dialed = co_await WsConn::dial(ctx, *url, options, &refused);
  // Takes the server's refusal, if there was one, along with the dial error.
  if (!dialed) co_return classifyHandshakeError(dialed.error(), refused);
  auto conn = *dialed;

  // Until the hello is in, ending the context closes the connection.
  ScopedHook cancelHook(ctx, [conn] { conn->closeNow(); });
  auto text = co_await conn->read(kHelloTimeout);
  if (!text) {
    conn->closeNow();
    // When the context has ended, its hook closed the connection and the read error is only the
    // consequence, so the context's own error is returned.
    co_return ctx->done() ? ctx->err() : text.error();
  }
  auto message = decodeMessage(*text);
  if (!message) {
    conn->closeNow();
    co_return message.error();
  }
  if (messageType(*message) != kHelloType) {
    conn->closeNow();
    co_return makeError("expected hello from server");
  }
  std::string sessionID = helloSessionID(*message);
  if (sessionID.empty()) {
    conn->closeNow();
    co_return makeError(kHelloWithoutSessionID);
  }
  // Saved before the channel is handed out, so a failed save ends a channel that was already
  // greeted. The reference captures hold because the coroutine waits for the job.
  auto save = [&]() -> Error { return saveSessionID(sessionFileKey, sessionID); };
  if (auto err = co_await pool.run(save)) {
    conn->closeNow();
    co_return err;
  }
  // Returning drops cancelHook, so from here on the end of ctx no longer closes the connection.
  co_return std::make_shared<AgentWS>(conn, sessionID);
}

}  // namespace halvern
