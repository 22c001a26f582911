/*
 * Keeps a directory of the private services that agents register, relays streams between a
 * connecting agent and the hosting one, and answers the HTTP routes that list services and start
 * direct connections. The constructor hooks into the agent hub, whose messages drive the rest: a
 * registration fills services, a relay open looks a service up there and adds to relays, and later
 * stream messages are routed by connection_id. The connect route reads the same directory. Agents
 * are named by session ID and looked up when something is sent, so a lost channel shows as null.
 * agentGone drops a lost agent's services and the streams it opened.
 */
#include "private_hub.hpp"

#include <chrono>

#include "api_routes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace devserver {

namespace {

// How long a connect attempt's authorization stays valid.
constexpr std::int64_t kAttemptLifetimeSeconds = 60;

// Wall-clock time, because expires_at is compared on other machines; a steady clock's reading
// would mean nothing there.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// JSON numbers come in three kinds, and one written as 1e3 is parsed as a double, so each is
// converted here; fractions are cut off. A missing key or another type gives 0, which callers
// can't tell from a real 0.
std::int64_t intOf(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

// Drops the 7 characters of "Bearer ", so "Bearer abc" gives "abc"; a header of 7 characters or
// fewer gives an empty token. The scheme is not looked at here: both routes call checkToken first.
std::string bearerToken(const Request& req) {
  std::string auth(req[http::field::authorization]);
  return auth.size() > 7 ? auth.substr(7) : std::string();
}

RouteResult reply(Response res) { return RouteResult{std::move(res), false}; }

// A direct path needs both a key pin and at least one address to try: a peer with a pin but an
// empty candidate list gives false. Works on records from handleRegister, where a missing peer is
// stored as null.
bool hasDirectPeer(const json::object& record) {
  auto* peer = record.if_contains("direct_peer");
  if (!peer || !peer->is_object()) return false;
  auto* candidates = record.if_contains("direct_candidates");
  return !textOf(peer->get_object(), "spki_sha256").empty() && candidates && candidates->is_array() &&
         !candidates->get_array().empty();
}

json::object relayMessage(std::string_view type, const std::string& connectionID) {
  return json::object{{"type", type}, {"connection_id", connectionID}};
}

}  // namespace

// The handlers capture this, so the object must not move or end while the agent hub can still call
// them. Assigning by message type replaces a handler set earlier for the same type.
PrivateHub::PrivateHub(AgentHub& agents) : agents(agents) {
  agents.handlers["private_register"] = [this](AgentConn& a, const json::object& m, std::string_view) {
    handleRegister(a, m);
  };
  agents.handlers["private_relay_open"] = [this](AgentConn& a, const json::object& m, std::string_view) {
    handleRelayOpen(a, m);
  };
  // These three go to the other end of a known stream, whichever side sent them, so one handler
  // does. The opening message is separate because it first has to find the host.
  for (const char* type : {"private_relay_opened", "private_relay_data", "private_relay_closed"}) {
    agents.handlers[type] = [this](AgentConn& a, const json::object& m, std::string_view raw) {
      forwardRelay(a, m, raw);
    };
  }
  agents.onDisconnect.push_back([this](AgentConn& a) { agentGone(a); });
}

// The account's own registrations come first, then the seeded services, which every token sees. An
// ID present in both appears twice.
json::array PrivateHub::listFor(const std::string& token) const {
  json::array out;
  for (const auto& [id, service] : services) {
    if (service.token == token) out.push_back(service.record);
  }
  for (const auto& seeded : agents.state.privateServices) out.push_back(seeded);
  return out;
}

// Another account's service gives null just like an unknown ID, so callers answer both the same
// way. The pointer leads into services, where a registration or disconnect can end it: use it
// before any co_await.
const RegisteredService* PrivateHub::find(const std::string& token, const std::string& serviceID) const {
  auto it = services.find(serviceID);
  if (it == services.end() || it->second.token != token) return nullptr;
  return &it->second;
}

// Checks the whole list into incoming before it touches services, so a refused registration leaves
// the machine's earlier one as it was. An empty list is valid and removes all the machine's
// services.
void PrivateHub::handleRegister(AgentConn& agent, const json::object& message) {
  auto refuse = [&agent](const std::string& error) {
    agent.send(json::object{{"type", "private_register_result"}, {"ok", false}, {"error", error}});
  };
  // A positive count runs down to 0, a negative one stays and refuses for good. With 2, two
  // registrations are refused and the third goes through. This comes before validation, so a
  // malformed message uses up a refusal too.
  if (refuseCount != 0) {
    if (refuseCount > 0) --refuseCount;
    return refuse(refuseError);
  }
  std::string machineID = textOf(message, "machine_id");
  auto* list = message.if_contains("services");
  if (machineID.empty() || !list || !list->is_array()) return refuse("invalid private registration");
  std::vector<RegisteredService> incoming;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) return refuse("invalid private service");
    const auto& s = item.get_object();
    RegisteredService entry;
    std::string serviceID = textOf(s, "service_id");
    if (serviceID.empty()) return refuse("service_id is required");
    // An ID belongs to one account at a time. The same account may register it again, even from
    // another machine, and the new entry then takes the old one's place.
    auto existing = services.find(serviceID);
    if (existing != services.end() && existing->second.token != agent.token) {
      return refuse("service_id is registered by another account");
    }
    // Token and session are taken from the channel and not from the message, so an agent can
    // register only under its own account.
    entry.token = agent.token;
    entry.sessionID = agent.sessionID;
    // Kept beside the record, not in it, because the list and connect replies send the record to
    // clients. handleRelayOpen passes these two to the host alone.
    entry.localHost = textOf(s, "local_host");
    entry.localPort = intOf(s, "local_port");
    auto* candidates = s.if_contains("direct_candidates");
    auto* peer = s.if_contains("direct_peer");
    // Candidates and peer get a fixed shape here, array and object or null, whatever the agent
    // sent. session_connected can be a constant because agentGone removes the entry along with its
    // session.
    entry.record = json::object{
        {"service_id", serviceID},
        {"service_name", textOf(s, "service_name")},
        {"protocol", textOf(s, "protocol")},
        {"machine_id", machineID},
        {"machine_name", textOf(message, "machine_name")},
        {"session_id", agent.sessionID},
        {"session_connected", true},
        {"client_version", textOf(message, "client_version")},
        {"registered_at", unixNow()},
        {"direct_candidates", candidates && candidates->is_array() ? *candidates : json::value(json::array{})},
        {"direct_peer", peer && peer->is_object() ? *peer : json::value(nullptr)},
        {"node_id", "local"},
        {"relay_url", ""},
    };
    incoming.push_back(std::move(entry));
  }
  // A registration replaces everything the machine had registered before.
  std::erase_if(services, [&](const auto& item) {
    // Machine IDs are chosen by the agents, so the token has to match as well; otherwise one
    // account could remove another's services by using the same ID.
    return item.second.token == agent.token && textOf(item.second.record, "machine_id") == machineID;
  });
  for (auto& entry : incoming) {
    // Copied out before the move below empties the entry. If one message lists an ID twice, the
    // later entry wins.
    std::string id = textOf(entry.record, "service_id");
    services[id] = std::move(entry);
  }
  // Sent after the table is updated, so an agent that acts on the answer finds its services in
  // place.
  agent.send(json::object{{"type", "private_register_result"}, {"ok", true}});
}

// A refusal goes out as "private_relay_opened" with ok false, the same type a host's answer has,
// so the connecting side waits for one kind of message. Without a connection_id there is nothing
// to address an answer to, and the message is dropped.
void PrivateHub::handleRelayOpen(AgentConn& agent, const json::object& message) {
  std::string id = textOf(message, "connection_id");
  if (id.empty()) return;
  auto refuse = [&](const std::string& error) {
    json::object opened = relayMessage("private_relay_opened", id);
    opened["ok"] = false;
    opened["error"] = error;
    agent.send(opened);
  };
  const RegisteredService* service = find(agent.token, textOf(message, "service_id"));
  if (!service) return refuse("private service not found");
  AgentConn* host = agents.agent(service->sessionID);
  if (!host) return refuse("private service is not connected");
  // IDs come from the connecting agents and share one table. Overwriting an entry would redirect a
  // running stream, so a duplicate is refused and the existing route stays.
  if (relays.count(id)) return refuse("connection_id already in use");
  // Stores the service ID and not the host's session: forwardRelay looks the session up for each
  // message, so it follows a service that registers again over a new channel.
  relays[id] = RelayRoute{agent.sessionID, textOf(service->record, "service_id")};
  // The message is copied whole, so its other fields reach the host, but the target address is
  // then overwritten from the registration. The connecting side can't choose where the host
  // connects.
  json::object open = message;
  open["local_host"] = service->localHost;
  open["local_port"] = service->localPort;
  host->send(open);
}

// Works out which end sent the message and passes its raw text to the other without encoding it
// again. An unknown connection_id is dropped silently, as happens to messages that arrive after a
// stream has ended.
void PrivateHub::forwardRelay(AgentConn& agent, const json::object& message, std::string_view raw) {
  std::string id = textOf(message, "connection_id");
  auto route = relays.find(id);
  if (route == relays.end()) return;
  auto service = services.find(route->second.serviceID);
  // Empty once the service is gone; messages from the connecting side still get past the check
  // below, so its close is still recorded.
  std::string hostSession = service == services.end() ? std::string() : service->second.sessionID;
  bool fromConnect = agent.sessionID == route->second.connectSession;
  if (!fromConnect && agent.sessionID != hostSession) return;  // not a party to this stream
  AgentConn* peer = agents.agent(fromConnect ? hostSession : route->second.connectSession);
  // Counts every message accepted from a party to the stream, even if the peer is gone and nothing
  // is sent.
  ++relayedMessages;
  if (peer) peer->sendText(std::string(raw));

  std::string type = textOf(message, "type");
  // Each side closes only its own direction. After the first close the entry stays, so the other
  // side's remaining data still gets through.
  if (type == "private_relay_closed") {
    (fromConnect ? route->second.connectClosed : route->second.hostClosed) = true;
  }
  bool refused = false;
  if (type == "private_relay_opened") {
    // Only an explicit false is a refusal; a missing or non-boolean ok leaves the stream open.
    auto* ok = message.if_contains("ok");
    refused = ok && ok->is_bool() && !ok->get_bool();
  }
  // A refused stream ends at once, without waiting for closes from both sides. Erasing comes last
  // because route is used up to here.
  if (refused || (route->second.connectClosed && route->second.hostClosed)) relays.erase(route);
}

void PrivateHub::agentGone(AgentConn& agent) {
  // Done before the loop, so a stream the agent opened to its own service finds no entry below and
  // nothing is sent to the lost channel.
  std::erase_if(services, [&](const auto& item) { return item.second.sessionID == agent.sessionID; });
  // A connecting side has no second channel: its streams end at the host.
  for (auto it = relays.begin(); it != relays.end();) {
    if (it->second.connectSession != agent.sessionID) {
      ++it;
      continue;
    }
    auto service = services.find(it->second.serviceID);
    if (service != services.end()) {
      if (AgentConn* host = agents.agent(service->second.sessionID)) {
        host->send(relayMessage("private_relay_closed", it->first));
      }
    }
    // erase returns the next entry, which is why the loop header has no increment. The connection
    // ID in it->first has to be read before this.
    it = relays.erase(it);
  }
}

void addPrivateHubRoutes(Router& router, PrivateHub& hub) {
  ServerState& state = hub.agents.state;
  router.add("GET", "/v1/private/services",
             recorded(state, [&hub, &state](RouteContext& rc) -> asio::awaitable<RouteResult> {
               // checkToken returns the reason for a refusal; an empty string means the token is
               // accepted.
               std::string reason = state.checkToken(std::string(rc.request[http::field::authorization]));
               if (!reason.empty())
                 co_return reply(textResponse(rc.request, http::status::unauthorized, reason + "\n"));
               json::object body;
               body["services"] = hub.listFor(bearerToken(rc.request));
               // A --version-file may lack these keys, so fallbacks keep both fields present in
               // the reply.
               const json::value* stun = state.versionReply.if_contains("stun_servers");
               body["stun_servers"] = stun ? *stun : json::array{};
               const json::value* latest = state.versionReply.if_contains("latest_version");
               body["latest_version"] = latest ? *latest : json::string{};
               co_return reply(jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(body)));
             }));
  router.add(
      "POST", "/v1/private/connect", recorded(state, [&hub, &state](RouteContext& rc) -> asio::awaitable<RouteResult> {
        std::string reason = state.checkToken(std::string(rc.request[http::field::authorization]));
        if (!reason.empty()) co_return reply(textResponse(rc.request, http::status::unauthorized, reason + "\n"));
        auto parsed = halvern::parseJSON(rc.request.body());
        if (!parsed || !parsed->is_object()) {
          co_return reply(textResponse(rc.request, http::status::bad_request, "invalid json body\n"));
        }
        const auto& body = parsed->get_object();
        // The caller needs a live agent channel of its own, not just a valid token. This and a
        // host that is offline give 409, an unknown service 404.
        if (!hub.agents.agent(textOf(body, "session_id"))) {
          co_return reply(textResponse(rc.request, http::status::conflict, "agent session is not connected\n"));
        }
        const RegisteredService* service = hub.find(bearerToken(rc.request), textOf(body, "service_id"));
        if (!service) {
          co_return reply(textResponse(rc.request, http::status::not_found, "private service not found\n"));
        }
        AgentConn* host = hub.agents.agent(service->sessionID);
        if (!host) {
          co_return reply(textResponse(rc.request, http::status::conflict, "private service is not connected\n"));
        }
        std::string attemptID = hub.agents.newID("att_");
        // Fresh for each attempt: 32 random bytes, 64 hex digits. The host and the caller get the
        // same secret and the same absolute expiry, so at time 1000 both are told 1060.
        std::string secret = halvern::hexEncode(halvern::randomBytes(32));
        std::int64_t expiresAt = unixNow() + kAttemptLifetimeSeconds;
        auto* sources = body.if_contains("source_candidates");
        json::value sourceList = sources && sources->is_array() ? *sources : json::value(json::array{});
        // Handed to the host's channel before the reply is built, so the authorization is already
        // under way when the caller learns the secret.
        host->send(json::object{{"type", "private_direct_authorize"},
                                {"attempt_id", attemptID},
                                {"secret", secret},
                                {"service_id", textOf(service->record, "service_id")},
                                {"expires_at", expiresAt},
                                {"source_candidates", sourceList}});
        // Without a direct path the reply is still 200, with direct_available false and the reason
        // in direct_error.
        bool direct = hasDirectPeer(service->record);
        const json::value* stun = state.versionReply.if_contains("stun_servers");
        // A copy, so the pin override below changes this reply only and the registered record
        // keeps its real pin.
        json::value record = service->record;
        if (auto* peer = record.as_object().if_contains("direct_peer");
            peer && peer->is_object() && !hub.pinOverride.empty()) {
          peer->as_object()["spki_sha256"] = hub.pinOverride;
        }
        // The host already has the real secret; replacing it here, after the send, is what makes
        // the two sides disagree.
        if (hub.wrongSecret) secret = halvern::hexEncode(halvern::randomBytes(32));
        json::object out{{"attempt_id", attemptID},
                         {"secret", secret},
                         {"expires_at", expiresAt},
                         {"service", record},
                         {"stun_servers", stun ? *stun : json::array{}},
                         {"direct_available", direct},
                         {"direct_error", direct ? "" : "the hosting machine offers no direct path"}};
        co_return reply(jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(out)));
      }));
  if (!state.testControls) return;
  // Body {"error": text, "count": n}: the next n registrations (all for -1) are refused.
  router.add("POST", "/_test/private/refuse", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !parsed->is_object()) {
      co_return reply(textResponse(rc.request, http::status::bad_request, "bad json\n"));
    }
    hub.refuseError = textOf(parsed->get_object(), "error");
    // A missing count reads as 0, so a body without one switches refusing off again.
    hub.refuseCount = static_cast<int>(intOf(parsed->get_object(), "count"));
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
  // Body {"spki_sha256": pin, "wrong_secret": bool}: what later connect replies get wrong.
  router.add("POST", "/_test/private/direct_fault", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !parsed->is_object()) {
      co_return reply(textResponse(rc.request, http::status::bad_request, "bad json\n"));
    }
    const auto& body = parsed->get_object();
    hub.pinOverride = textOf(body, "spki_sha256");
    const auto* wrong = body.if_contains("wrong_secret");
    // Each call sets both faults anew: a body without wrong_secret turns that one off.
    hub.wrongSecret = wrong && wrong->is_bool() && wrong->as_bool();
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
  // Body {"machine_id": ID}: the machine's hosting channels end with close code 4001.
  router.add("POST", "/_test/private/revoke", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    // A bad body gives an empty ID, which matches nothing because handleRegister refuses an empty
    // machine_id; the answer is then 0 revoked.
    std::string machineID = parsed && parsed->is_object() ? textOf(parsed->get_object(), "machine_id") : "";
    // Sessions are gathered before any is closed, since a disconnect erases from the services
    // being walked. The set closes a channel once however many services it hosts: three on one
    // session count as 1 revoked.
    std::set<std::string> sessions;
    for (const auto& [id, service] : hub.services) {
      if (textOf(service.record, "machine_id") == machineID) sessions.insert(service.sessionID);
    }
    int revoked = 0;
    for (const auto& session : sessions) {
      if (AgentConn* host = hub.agents.agent(session)) {
        host->closeWith(4001, "authorization revoked");
        ++revoked;
      }
    }
    co_return reply(jsonResponse(rc.request, http::status::ok, "{\"revoked\":" + std::to_string(revoked) + "}"));
  });
  router.add("GET", "/_test/private/relays", [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    // A stream closed by one side only still counts as open, because its entry stays in relays
    // until the other side closes.
    json::object out{{"open", hub.relays.size()}, {"messages", hub.relayedMessages}};
    co_return reply(jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(out)));
  });
}

}  // namespace devserver
