// Registration of a session's tunnel after every greeting, its removal at
// the end, and the session ID kept between runs.
#include "cli/json_convert.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "state/session_state.hpp"
#include "tunnel/tunnel_session.hpp"

namespace halvern {

namespace {

// No sources become JSON null rather than an empty array.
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
  return JsonFields(value, "main.httpTunnelResponse")
      .read("id", out.ID)
      .read("session_id", out.SessionID)
      .read("url", out.URL)
      .error();
}

Error TcpTunnelResponse::decode(const json::value& value, TcpTunnelResponse& out) {
  return JsonFields(value, "main.tcpTunnelResponse")
      .read("id", out.ID)
      .read("session_id", out.SessionID)
      .read("address", out.Address)
      .read("remote_port", out.RemotePort)
      .read("subdomain", out.Subdomain)
      .error();
}

// Sends one POST per configured local service: an HTTP URL that is not empty, a TCP port that is
// not 0. It runs on each newly greeted connection, so the bodies carry the current sessionID_. A
// failure in the HTTP part returns before TCP is tried.
asio::awaitable<Error> TunnelSession::ensureTunnelRegistered() {
  if (!options_.httpLocalURL.empty()) {
    json::object body{{"session_id", sessionID_},
                      {"subdomain", options_.httpSubdomain},
                      {"local_url", options_.httpLocalURL},
                      {"access_mode", options_.accessMode},
                      {"allowed_sources", sourcesValue(options_.allowedSources)}};
    HttpTunnelResponse reply;
    if (auto err = co_await registerTunnel("/v1/tunnels/http", std::move(body), httpTunnelID_, reply)) co_return err;
    httpPublicURL_ = firstNonEmpty(reply.URL, defaultPublicURL());
  }
  if (options_.tcpLocalPort != 0) {
    // Built after the HTTP registration has finished, because that reply may have replaced
    // sessionID_.
    json::object body{{"session_id", sessionID_},
                      {"subdomain", options_.tcpSubdomain},
                      {"local_host", options_.tcpLocalHost},
                      {"local_port", options_.tcpLocalPort},
                      {"access_mode", options_.accessMode},
                      {"allowed_sources", sourcesValue(options_.allowedSources)}};
    TcpTunnelResponse reply;
    if (auto err = co_await registerTunnel("/v1/tunnels/tcp", std::move(body), tcpTunnelID_, reply)) co_return err;
    tcpAddress_ = reply.Address;
  }
  co_return Error{};
}

// Posts the body, decodes the reply and takes over its IDs. tunnelID refers to the session's
// member for that kind of tunnel, where cleanup later finds the ID to delete; a failed request
// leaves it unchanged.
template <class Reply>
asio::awaitable<Error> TunnelSession::registerTunnel(std::string path, json::object body, std::string& tunnelID,
                                                     Reply& reply) {
  std::optional<json::value> payload = json::value(std::move(body));
  if (auto err = co_await env_.api.requestInto(options_.opts.Server, options_.opts.Token, "POST", std::move(path),
                                               std::move(payload), reply)) {
    co_return err;
  }
  if (!reply.SessionID.empty()) {
    sessionID_ = reply.SessionID;
    Error err;
    co_await saveSession(reply.SessionID, &err);
    if (err) co_return err;
  }
  // Compared before tunnelID is overwritten: a new ID means another tunnel, for which a lock IP
  // reported earlier no longer counts. The first registration differs too, from the empty ID.
  if (reply.ID != tunnelID) clearReportedLockIP();
  tunnelID = reply.ID;
  co_return Error{};
}

// Runs after the connection loop has ended. An empty ID means there is nothing to remove, so no
// DELETE is sent for it. Results are ignored because the session is over either way. The requests
// take no context and so can still be made after an interrupt.
asio::awaitable<void> TunnelSession::cleanup() {
  const Options& server = options_.opts;
  closeAllTCPConns();
  if (!httpTunnelID_.empty()) {
    httpPublicURL_.clear();
    std::string path = "/v1/tunnels/http/" + httpTunnelID_;
    (void)co_await env_.api.request(server.Server, server.Token, "DELETE", std::move(path), std::nullopt, nullptr);
    httpTunnelID_.clear();
  }
  if (!tcpTunnelID_.empty()) {
    std::string path = "/v1/tunnels/tcp/" + tcpTunnelID_;
    (void)co_await env_.api.request(server.Server, server.Token, "DELETE", std::move(path), std::nullopt, nullptr);
    tcpTunnelID_.clear();
  }
  std::string key = options_.sessionFileKey;
  auto remove = [&key]() -> Error { return deleteSessionID(key); };
  (void)co_await env_.pool.run(remove);
}

// Writes the ID through the pool. It is taken by value since the read loop also spawns this
// without waiting; that caller passes a null err, and a failure is then dropped.
asio::awaitable<void> TunnelSession::saveSession(std::string id, Error* err) {
  std::string key = options_.sessionFileKey;
  auto save = [&key, &id]() -> Error { return saveSessionID(key, id); };
  Error e = co_await env_.pool.run(save);
  if (err) *err = e;
}

}  // namespace halvern
