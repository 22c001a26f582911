#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <random>
#include <vector>

#include "agent_hub.hpp"
#include "api_routes.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "threads.hpp"

namespace devserver {

namespace {

using ErrorCode = boost::system::error_code;

// Returns the decoded value of the first pair with this name: "/x?a=1&session_id=s1" gives "s1". A
// missing parameter and an empty one both give "". Names are compared as sent, without decoding.
std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return halvern::percentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

asio::awaitable<void> writerLoop(std::shared_ptr<AgentConn> agent) {
  auto& corked = agent->ws.next_layer();
  // The messages of one batch leave in one write; each keeps its budgets'
  // bytes until the batch is on the wire.
  std::vector<OutboxEntry> batch;
  std::size_t batchBytes = 0;
  while (!agent->closed) {
    if (agent->outbox.empty() && agent->closeCode != 0) {
      ErrorCode ec;
      websocket::close_reason reason(static_cast<websocket::close_code>(agent->closeCode), agent->closeReason);
      co_await agent->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      agent->drop();
      co_return;
    }
    if (agent->outbox.empty()) {
      co_await agent->wake.wait();
      continue;
    }
    batch.push_back(std::move(agent->outbox.front()));
    agent->outbox.pop_front();
    batchBytes += batch.back().text.size();
    // The batch ends with the queue, or where the cork's buffer would fill.
    bool last = agent->outbox.empty() || batchBytes + agent->outbox.front().text.size() >
                                             halvern::CorkedStream<beast::tcp_stream>::kPendingLimit;
    if (last) {
      corked.uncork();
    } else {
      corked.cork();
    }
    ErrorCode ec;
    agent->ws.text(true);
    co_await agent->ws.async_write(asio::buffer(batch.back().text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      agent->drop();
      co_return;
    }
    if (last) {
      batch.clear();
      batchBytes = 0;
    }
  }
}

void disconnect(AgentHub& hub, const std::shared_ptr<AgentConn>& agent) {
  agent->drop();
  auto it = hub.agents.find(agent->sessionID);
  // The session may already belong to a newer channel. Only the registered one marks tunnels
  // offline and runs the hooks, and erasing the entry first makes a second call skip this part.
  if (it != hub.agents.end() && it->second == agent) {
    hub.agents.erase(it);
    hub.markSession(agent->sessionID, false, agent->label);
    for (auto& hook : hub.onDisconnect) hook(*agent);
  }
  for (auto& [id, conn] : agent->tcpConns) conn->close();
  agent->tcpConns.clear();
  for (auto& [id, pending] : hub.pendingHTTP) {
    if (pending->sessionID == agent->sessionID) pending->timer.cancel();
  }
}

asio::awaitable<void> runAgent(AgentHub& hub, std::shared_ptr<AgentConn> agent) {
  asio::co_spawn(executors().hub, writerLoop(agent), asio::detached);
  beast::flat_buffer buffer;
  while (!agent->closed) {
    ErrorCode ec;
    buffer.clear();
    co_await agent->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) hub.clientCloses.emplace_back(agent->sessionID, agent->ws.reason().code);
    if (ec) break;
    // The message is parsed where it was read (bodies make it large), a
    // large one on the pool while the hub goes on.
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    // The view points into buffer, which is not touched until the parse is done, also when that
    // happens on the pool. Invalid JSON becomes a null value and is skipped below, leaving the
    // channel open.
    auto parse = [text]() -> json::value {
      auto r = halvern::parseJSON(text);
      return r ? std::move(*r) : json::value();
    };
    json::value parsed;
    if (text.size() < kOffloadBytes) {
      parsed = parse();
    } else {
      parsed = co_await offload(parse);
    }
    if (agent->closed) break;
    if (!parsed.is_object()) continue;
    handleAgentMessage(hub, *agent, parsed.get_object(), text);
  }
  disconnect(hub, agent);
}

}  // namespace

void AgentConn::send(const json::value& message, const std::shared_ptr<ByteBudget>& sender) {
  sendText(halvern::encodeJSON(message) + "\n", sender);
}

void AgentConn::sendText(std::string text, const std::shared_ptr<ByteBudget>& sender) {
  if (closed) return;
  auto channelHold = outboxBudget->take(text.size());
  auto senderHold = sender ? sender->take(text.size()) : nullptr;
  outbox.push_back(OutboxEntry{std::move(text), std::move(channelHold), std::move(senderHold)});
  wake.notify();
}

// The first request wins: code 0 stands for no close asked for, so later calls change nothing.
void AgentConn::closeWith(int code, std::string reason) {
  if (closed || closeCode != 0) return;
  closeCode = code;
  closeReason = std::move(reason);
  wake.notify();
}

void AgentConn::drop() {
  if (closed) return;
  closed = true;
  wake.notify();
  // What waits is never sent: its senders go on (and find the channel gone).
  outbox.clear();
  outboxBudget->wakeAll();
  ErrorCode ec;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).socket().close(ec);
}

void PublicTCPConn::close() {
  if (closed) return;
  closed = true;
  wake.notify();
  pending->wakeAll();
  ErrorCode ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

std::string randomIDTag() {
  std::random_device random;
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08x_", static_cast<unsigned>(random()));
  return tag;
}

AgentHub::AgentHub(ServerState& state) : state(state) {
  state.connectedSessions = [this] { return agents.size(); };
}

AgentConn* AgentHub::agent(const std::string& sessionID) {
  auto it = agents.find(sessionID);
  return it == agents.end() ? nullptr : it->second.get();
}

// Updates the tunnels of both kinds that carry this session ID and leaves records without a string
// ID alone. An empty label keeps the one already stored.
void AgentHub::markSession(const std::string& sessionID, bool connected, const std::string& label) {
  for (auto* list : {&state.httpTunnels, &state.tcpTunnels}) {
    for (auto& t : *list) {
      auto* sid = t.if_contains("session_id");
      if (!sid || !sid->is_string() || sid->get_string() != sessionID) continue;
      t["status"] = connected ? "online" : "offline";
      t["agent_connected"] = connected;
      t["session_connected"] = connected;
      if (!label.empty()) t["session_client_label"] = label;
    }
  }
}

void addAgentRoutes(Router& router, AgentHub& hub) {
  router.add("GET", "/v1/agent/connect", recorded(hub.state, [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
               auto& req = rc.request;
               std::string auth(req[http::field::authorization]);
               std::string reason = hub.state.checkToken(auth);
               if (!reason.empty()) co_return RouteResult{textResponse(req, http::status::unauthorized, reason + "\n")};
               if (!websocket::is_upgrade(req)) {
                 co_return RouteResult{textResponse(req, http::status::bad_request, "websocket upgrade required\n")};
               }
               std::string token = auth.substr(7);
               // The stream moves into the channel here, so the returns after this point carry no
               // HTTP response.
               auto agent = std::make_shared<AgentConn>(std::move(rc.stream));
               agent->token = token;
               agent->label = std::string(req["X-Halvern-Client-Label"]);
               for (const auto& field : req) {
                 std::string name(field.name_string());
                 for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 agent->upgradeHeaders[name] = std::string(field.value());
               }
               ErrorCode ec;
               co_await agent->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
               if (ec) co_return RouteResult{{}, true};
               agent->ws.read_message_max(256u << 20);
               // Each message leaves as one frame, written in large pieces, as
               // a real front door does: 4 KiB fragments would cost every
               // client a read per fragment.
               agent->ws.auto_fragment(false);
               agent->ws.write_buffer_bytes(128u << 10);
               std::string offered = queryParam(req.target(), "session_id");
               auto known = hub.sessionTokens.find(offered);
               // An ID is resumed only with the token it was issued for. An unknown ID or another
               // token gets a fresh one, such as "sess_0000002a_1".
               if (!offered.empty() && known != hub.sessionTokens.end() && known->second == token) {
                 agent->sessionID = offered;
               } else {
                 agent->sessionID = hub.newID("sess_");
                 hub.sessionTokens[agent->sessionID] = token;
               }
               if (auto old = hub.agents.find(agent->sessionID); old != hub.agents.end()) {
                 auto previous = old->second;
                 // Erased before disconnect, whose ownership test then fails: the session lives
                 // on, so its tunnels are not marked offline and the hooks do not run. The copy in
                 // previous keeps the old channel alive meanwhile.
                 hub.agents.erase(old);
                 disconnect(hub, previous);
               }
               hub.agents[agent->sessionID] = agent;
               hub.markSession(agent->sessionID, true, agent->label);
               // Only queued here, as writerLoop starts in runAgent. Nothing suspends between
               // entering the map and this line, so hello is first in the outbox.
               agent->send(json::object{{"type", "hello"}, {"session_id", agent->sessionID}});
               co_await runAgent(hub, agent);
               co_return RouteResult{{}, true};
             }));
}

void handleAgentMessage(AgentHub& hub, AgentConn& agent, json::object& message, std::string_view raw) {
  auto text = [&](std::string_view key) { return textOf(message, key); };
  std::string type = text("type");
  if (type == "http_response") {
    auto it = hub.pendingHTTP.find(text("request_id"));
    if (it == hub.pendingHTTP.end()) return;
    it->second->response = std::move(message);
    it->second->timer.cancel();
    return;
  }
  if (type == "tcp_opened" || type == "tcp_data" || type == "tcp_closed") {
    auto it = agent.tcpConns.find(text("connection_id"));
    if (it == agent.tcpConns.end()) return;
    auto conn = it->second;
    if (type == "tcp_opened") {
      auto* ok = message.if_contains("ok");
      conn->opened = ok && ok->is_bool() && ok->get_bool();
    } else if (type == "tcp_data") {
      auto data = halvern::base64Decode(text("data_b64"));
      if (data) conn->outbox.push_back(std::move(*data));
    } else {
      hub.tcpCloses.emplace_back(text("connection_id"), textOf(message, "reason"));
      conn->agentClosed = true;
      agent.tcpConns.erase(it);
    }
    conn->wake.notify();
    return;
  }
  if (auto handler = hub.handlers.find(type); handler != hub.handlers.end()) handler->second(agent, message, raw);
}

void addAgentTestRoutes(Router& router, AgentHub& hub) {
  if (!hub.state.testControls) return;
  // Body {"session_id": ID} drops that channel; without one, every channel.
  // With {"code": N, "reason": text} the channels end with that close frame
  // instead of a dropped connection.
  router.add("POST", "/_test/drop", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body().empty() ? "{}" : rc.request.body());
    std::string only, reason;
    int code = 0;
    if (parsed && parsed->is_object()) {
      const auto& body = parsed->get_object();
      if (auto* v = body.if_contains("session_id"); v && v->is_string()) only = v->get_string();
      if (auto* v = body.if_contains("code"); v && v->is_int64()) code = static_cast<int>(v->get_int64());
      if (auto* v = body.if_contains("reason"); v && v->is_string()) reason = v->get_string();
    }
    int dropped = 0;
    std::vector<std::shared_ptr<AgentConn>> victims;
    for (auto& [id, agent] : hub.agents) {
      if (only.empty() || id == only) victims.push_back(agent);
    }
    for (auto& agent : victims) {
      if (code != 0) {
        agent->closeWith(code, reason);
      } else {
        disconnect(hub, agent);
      }
      ++dropped;
    }
    co_return RouteResult{jsonResponse(rc.request, http::status::ok, "{\"dropped\":" + std::to_string(dropped) + "}")};
  });
  router.add("GET", "/_test/agents", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    json::array out;
    for (auto& [id, agent] : hub.agents) {
      json::object headers;
      for (auto& [k, v] : agent->upgradeHeaders) headers[k] = v;
      // Bytes waiting for the channel, and the public connections not read
      // now because theirs passed the bound.
      std::int64_t heldBack = 0;
      for (auto& [connID, conn] : agent->tcpConns) heldBack += conn->pending->full() ? 1 : 0;
      out.push_back(json::object{{"session_id", id},
                                 {"label", agent->label},
                                 {"headers", headers},
                                 {"outbox_bytes", agent->outboxBudget->held()},
                                 {"held_back", heldBack}});
    }
    co_return RouteResult{jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(out))};
  });
  router.add("GET", "/_test/closes", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    json::array out;
    for (auto& [id, code] : hub.clientCloses) out.push_back(json::object{{"session_id", id}, {"code", code}});
    co_return RouteResult{jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(out))};
  });
  router.add("GET", "/_test/tcp_closes", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    json::array out;
    for (auto& [id, reason] : hub.tcpCloses) out.push_back(json::object{{"connection_id", id}, {"reason", reason}});
    co_return RouteResult{jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(out))};
  });
  // Body {"session_id": ID, "text": raw message}: sends the text as it is.
  router.add("POST", "/_test/push", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !parsed->is_object()) {
      co_return RouteResult{textResponse(rc.request, http::status::bad_request, "bad json\n")};
    }
    auto& o = parsed->get_object();
    std::string sid, text;
    if (auto* v = o.if_contains("session_id"); v && v->is_string()) sid = v->get_string();
    if (auto* v = o.if_contains("text"); v && v->is_string()) text = v->get_string();
    int sent = 0;
    for (auto& [id, agent] : hub.agents) {
      if (!sid.empty() && id != sid) continue;
      agent->sendText(text);
      ++sent;
    }
    co_return RouteResult{jsonResponse(rc.request, http::status::ok, "{\"sent\":" + std::to_string(sent) + "}")};
  });
}

}  // namespace devserver
