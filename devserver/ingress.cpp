// Public ingress: HTTP requests by subdomain on the ingress port, TCP
// connections on each TCP tunnel's own port, both subject to the tunnel's
// access mode, carried to the agent over its control channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_hub.hpp"
#include "channel/envelope.hpp"
#include "channel/ws_conn.hpp"
#include "core/encoding.hpp"
#include "threads.hpp"

namespace devserver {

namespace {

using ErrorCode = boost::system::error_code;

// An "http_request" must stay within the message limit of the client's
// channel, or the client ends the channel on it. Its body goes in base64;
// the room left covers the rest of the message (a request head is at most
// 64 KiB, JSON escapes grow it at most sixfold).
constexpr std::size_t kEnvelopeRoom = 1u << 20;
constexpr std::size_t kMaxForwardedBodyBytes = (halvern::kMaxChannelMessageBytes - kEnvelopeRoom) / 4 * 3;
static_assert(halvern::base64Length(kMaxForwardedBodyBytes) + kEnvelopeRoom <= halvern::kMaxChannelMessageBytes);

json::object* tunnelOfHost(AgentHub& hub, std::string_view host) {
  if (host.find('.') == std::string_view::npos) return nullptr;
  std::string_view sub = host.substr(0, host.find('.'));
  json::object* tunnel = nullptr;
  for (auto& t : hub.state.httpTunnels) {
    if (textOf(t, "subdomain") == sub) tunnel = &t;
  }
  return tunnel;
}

// A body is read only once the channel it goes to has room for it: its
// message counts against the channel's outbox from then on. What has no
// channel to go to is read as it comes (the route answers it).
asio::awaitable<BodyAdmission> admitBody(AgentHub& hub, const Request& head, std::optional<std::uint64_t> bodyLength) {
  BodyAdmission admission{kMaxForwardedBodyBytes, {}};
  std::uint64_t expected = bodyLength.value_or(kMaxForwardedBodyBytes);
  json::object* tunnel = tunnelOfHost(hub, head[http::field::host]);
  if (expected == 0 || expected > kMaxForwardedBodyBytes || !tunnel) co_return admission;
  std::string sessionID = textOf(*tunnel, "session_id");
  while (AgentConn* agent = hub.agent(sessionID)) {
    auto budget = agent->outboxBudget;
    if (!budget->full()) {
      admission.hold = budget->take(halvern::base64Length(expected));
      break;
    }
    co_await budget->waitForChange();
  }
  co_return admission;
}

// An entry is a single address or a CIDR block; one that does not parse matches nothing. Address
// equality includes the family, so an IPv4 client does not equal an IPv6 entry.
bool matchesSource(const std::string& entry, const asio::ip::address& client) {
  ErrorCode ec;
  if (entry.find('/') == std::string::npos) {
    auto addr = asio::ip::make_address(entry, ec);
    return !ec && addr == client;
  }
  if (client.is_v4()) {
    auto net = asio::ip::make_network_v4(entry, ec);
    // Both sides are masked, so an entry with host bits set still covers its whole block: with /24
    // the last 8 bits are ignored on either side. An IPv6 block fails to parse here and gives
    // false.
    return !ec && (client.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
  }
  auto net = asio::ip::make_network_v6(entry, ec);
  if (ec) return false;
  // Puts the client in a network of the entry's prefix length; the two canonical forms are equal
  // exactly when the leading bits agree.
  return asio::ip::make_network_v6(client.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

// The writing half of a public connection, running beside the read loop in servePublicTCP. The
// outbox is checked before agentClosed, so queued chunks are still written after the agent side
// has ended. The shared pointer, held by value, keeps the connection alive.
asio::awaitable<void> pumpToClient(std::shared_ptr<PublicTCPConn> conn) {
  while (!conn->closed) {
    if (conn->outbox.empty()) {
      if (conn->agentClosed) break;
      co_await conn->wake.wait();
      continue;
    }
    // Moved into this coroutine before the write suspends, so the bytes stay put even if the
    // outbox changes meanwhile.
    std::string chunk = std::move(conn->outbox.front());
    conn->outbox.pop_front();
    ErrorCode ec;
    co_await asio::async_write(conn->socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  conn->close();
}

asio::awaitable<void> servePublicTCP(AgentHub& hub, std::string tunnelID, tcp::socket socket) {
  ErrorCode ec;
  auto peer = socket.remote_endpoint(ec);
  json::object* tunnel = nullptr;
  for (auto& t : hub.state.tcpTunnels) {
    if (textOf(t, "id") == tunnelID) tunnel = &t;
  }
  if (ec || !tunnel || !accessAllowed(*tunnel, peer.address().to_string())) co_return;
  std::string sessionID = textOf(*tunnel, "session_id");
  AgentConn* agent = hub.agent(sessionID);
  if (!agent) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<PublicTCPConn>(std::move(socket));
  std::string id = hub.newID("conn_");
  agent->tcpConns[id] = conn;
  agent->send(json::object{{"type", "tcp_open"}, {"connection_id", id}, {"tunnel_id", tunnelID}});
  co_await conn->wake.waitFor(std::chrono::seconds(30));
  if (!conn->opened.value_or(false)) {
    if (auto* a = hub.agent(sessionID)) a->tcpConns.erase(id);
    conn->close();
    co_return;
  }
  asio::co_spawn(executors().hub, pumpToClient(conn), asio::detached);
  std::string buffer(32768, '\0');
  while (!conn->closed) {
    // Backpressure: the public client's bytes stay in its socket (and it
    // feels the stall) while the channel has not taken the last ones yet.
    AgentConn* ready = hub.agent(sessionID);
    if (!ready || !ready->tcpConns.count(id)) break;
    if (conn->pending->full()) {
      co_await conn->pending->waitForChange();
      continue;
    }
    if (ready->outboxBudget->full()) {
      auto channel = ready->outboxBudget;
      co_await channel->waitForChange();
      continue;
    }
    std::size_t n =
        co_await conn->socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    AgentConn* current = hub.agent(sessionID);
    if (!current || !current->tcpConns.count(id)) break;
    if (n > 0) {
      current->send(json::object{{"type", "tcp_data"},
                                 {"connection_id", id},
                                 {"data_b64", halvern::base64Encode(std::string_view(buffer.data(), n))}},
                    conn->pending);
    }
    if (ec) {
      current->tcpConns.erase(id);
      current->send(json::object{{"type", "tcp_closed"}, {"connection_id", id}});
      break;
    }
  }
  // Bytes the agent still sends for this connection drain before it closes.
  if (!conn->agentClosed) {
    conn->agentClosed = true;
    conn->wake.notify();
  }
}

bool isBodyless(http::verb method, unsigned status) {
  return method == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

// The public reply from the agent's "http_response". A header listed in
// "header_values" goes out once per value (each Set-Cookie on its own line);
// the others come from "headers". Replies that carry no body (to HEAD, 1xx,
// 204, 304) keep the service's Content-Length where one belongs and never get
// one added.
Response replyFromAgent(const Request& req, const json::object& reply) {
  Response res;
  res.version(req.version());
  auto* status = reply.if_contains("status");
  // A missing or non-integer status is reported as 502.
  res.result(status && status->is_int64() ? static_cast<unsigned>(status->get_int64()) : 502u);
  const json::object* repeated = nullptr;
  if (auto* v = reply.if_contains("header_values"); v && v->is_object()) repeated = &v->get_object();
  std::string contentLength;
  // Copies one header unless it concerns framing or this hop. The body is rebuilt here, so the
  // service's Content-Length and Transfer-Encoding need not describe it; the length is only
  // remembered for bodyless replies.
  auto add = [&](const std::string& name, const json::value& value) {
    if (!value.is_string()) return;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-length") contentLength = std::string(value.get_string());
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") return;
    // insert() keeps earlier fields of the same name, where set() would leave only the last
    // Set-Cookie.
    res.insert(name, std::string(value.get_string()));
  };
  // "headers" decides which names go out; "header_values" only supplies their values, looked up
  // under the same key.
  if (auto* h = reply.if_contains("headers"); h && h->is_object()) {
    for (const auto& m : h->get_object()) {
      auto* values = repeated ? repeated->if_contains(m.key()) : nullptr;
      if (!values || !values->is_array()) {
        add(std::string(m.key()), m.value());
        continue;
      }
      for (const auto& v : values->get_array()) add(std::string(m.key()), v);
    }
  }
  res.keep_alive(req.keep_alive());
  bool bodyless = isBodyless(req.method(), res.result_int());
  if (bodyless) {
    bool lengthBelongs = req.method() == http::verb::head || res.result_int() == 304;
    // A HEAD reply announcing 5120 bytes keeps that number. prepare_payload() is skipped on this
    // path, as it would derive the length from the empty body.
    if (lengthBelongs && !contentLength.empty()) res.set(http::field::content_length, contentLength);
    return res;
  }
  const auto* body = reply.if_contains("body_b64");
  if (body && body->is_string()) res.body() = halvern::base64Decode(body->get_string()).value_or("");
  res.prepare_payload();
  return res;
}

// A public request on its way to the agent, its message encoded.
struct ForwardedRequest {
  std::string host, clientIP, requestID;
  std::string message;
};

// The agent's reply, or what the ingress answers in its place.
struct Exchange {
  std::optional<Response> refusal;
  json::object reply;
};

// On the hub: the request's tunnel and channel, the message queued, the
// agent's reply awaited.
asio::awaitable<Exchange> exchangeOnHub(AgentHub& hub, RouteContext& rc, ForwardedRequest& forwarded) {
  auto& req = rc.request;
  json::object* tunnel = tunnelOfHost(hub, forwarded.host);
  if (!tunnel) co_return Exchange{textResponse(req, http::status::not_found, "tunnel not found\n"), {}};
  if (!accessAllowed(*tunnel, forwarded.clientIP)) {
    co_return Exchange{textResponse(req, http::status::forbidden, "access denied\n"), {}};
  }
  std::string sessionID = textOf(*tunnel, "session_id");
  AgentConn* agent = hub.agent(sessionID);
  if (!agent) co_return Exchange{textResponse(req, http::status::bad_gateway, "tunnel offline\n"), {}};
  // Never sent: the client would end the channel on it.
  if (forwarded.message.size() > halvern::kMaxChannelMessageBytes) {
    co_return Exchange{textResponse(req, http::status::payload_too_large, kBodyTooLarge), {}};
  }
  auto pending = std::make_shared<PendingHTTP>(co_await asio::this_coro::executor);
  pending->sessionID = sessionID;
  hub.pendingHTTP[forwarded.requestID] = pending;
  agent->sendText(std::move(forwarded.message));
  // The message counts against the outbox now, in place of the body.
  rc.bodyHold.reset();
  pending->timer.expires_after(std::chrono::seconds(90));
  ErrorCode ec;
  co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  hub.pendingHTTP.erase(forwarded.requestID);
  if (!pending->response) {
    co_return Exchange{textResponse(req, http::status::bad_gateway, "tunnel did not answer\n"), {}};
  }
  co_return Exchange{std::nullopt, std::move(*pending->response)};
}

}  // namespace

// Decides by access mode whether a client may use the tunnel, for both HTTP and TCP. A client
// address that does not parse is refused in every mode. The tunnel is not const because "dynamic"
// mode stores the address it locks to.
bool accessAllowed(json::object& tunnel, const std::string& clientIP) {
  std::string mode = textOf(tunnel, "access_mode");
  ErrorCode ec;
  auto client = asio::ip::make_address(clientIP, ec);
  if (ec) return false;
  if (mode == "allowlist") {
    auto* sources = tunnel.if_contains("allowed_sources");
    // An allowlist without a usable list admits nobody.
    if (!sources || !sources->is_array()) return false;
    for (const auto& s : sources->get_array()) {
      if (s.is_string() && matchesSource(std::string(s.get_string()), client)) return true;
    }
    return false;
  }
  if (mode == "dynamic") {
    std::string locked = textOf(tunnel, "locked_ip");
    // The first client claims the tunnel and later ones must have the same address text. There is
    // no co_await between check and store, so on the hub two first clients cannot both claim it.
    if (locked.empty()) {
      tunnel["locked_ip"] = clientIP;
      return true;
    }
    return locked == clientIP;
  }
  // Modes other than the two above place no limit on the source.
  return true;
}

void addIngressRoutes(Router& router, AgentHub& hub) {
  auto gate = [&hub](const Request& head, std::optional<std::uint64_t> bodyLength) {
    return admitBody(hub, head, bodyLength);
  };
  // The message is built and the reply decoded on the connection's strand;
  // the hub only finds the channel, queues the message and waits.
  auto route = [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto& req = rc.request;
    ForwardedRequest forwarded{
        std::string(req[http::field::host]), rc.peer.address().to_string(), hub.newID("req_"), {}};
    json::object headers;
    for (const auto& field : req) {
      // The front door answered it and read the whole body already.
      if (field.name() == http::field::expect) continue;
      std::string name(field.name_string());
      auto* existing = headers.if_contains(name);
      if (existing) {
        *existing = std::string(existing->get_string()) + ", " + std::string(field.value());
      } else {
        headers[name] = std::string(field.value());
      }
    }
    json::object fields{
        {"type", "http_request"},
        {"request_id", forwarded.requestID},
        {"method", std::string(req.method_string())},
        {"path_qs", std::string(req.target())},
        {"headers", std::move(headers)},
        {"provenance",
         json::object{{"client_ip", forwarded.clientIP}, {"scheme", "http"}, {"public_host", forwarded.host}}}};
    auto encode = [&fields, &req] {
      return halvern::encodeMessageWithBase64(std::move(fields), "body_b64", req.body());
    };
    if (req.body().size() < kOffloadBytes) {
      forwarded.message = encode();
    } else {
      forwarded.message = co_await offload(encode);
    }
    Exchange exchange =
        co_await asio::co_spawn(executors().hub, exchangeOnHub(hub, rc, forwarded), asio::use_awaitable);
    if (exchange.refusal) co_return RouteResult{std::move(*exchange.refusal)};
    const json::object& reply = exchange.reply;
    auto* body = reply.if_contains("body_b64");
    bool large = body && body->is_string() && body->get_string().size() >= kOffloadBytes;
    auto decode = [&req, &reply] { return replyFromAgent(req, reply); };
    if (!large) co_return RouteResult{decode()};
    // (Awaited into a variable first: g++ 12 destroys a co_await result
    // inside a braced initializer twice.)
    Response decoded = co_await offload(decode);
    co_return RouteResult{std::move(decoded)};
  };
  router.add("*", "*", route, gate, Router::Runs::onConnection);
}

// Accepts for one TCP tunnel until its acceptor is closed. The shared pointer keeps the acceptor
// alive while an accept is pending, and each connection gets its own copy of the tunnel id.
asio::awaitable<void> serveTCPIngress(std::shared_ptr<tcp::acceptor> acceptor, AgentHub& hub, std::string tunnelID) {
  while (acceptor->is_open()) {
    ErrorCode ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(executors().hub, servePublicTCP(hub, tunnelID, std::move(socket)), asio::detached);
  }
}

}  // namespace devserver
