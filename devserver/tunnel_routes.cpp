// POST /v1/tunnels/http and /v1/tunnels/tcp: registration of a connected
// agent session's tunnels; TCP tunnels get a public port of their own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_hub.hpp"
#include "api_routes.hpp"
#include "core/json.hpp"

namespace devserver {

namespace {

// A non-empty failure marks a refusal, and status then goes with it. Callers must test failure
// before using body or sessionID.
struct Registration {
  json::object body;
  std::string sessionID;
  std::string failure;  // reply text when refused
  http::status status = http::status::ok;
};

// Checks the parts common to HTTP and TCP registrations in a fixed order: token, JSON, connected
// session, access mode. The first failure decides the reply.
Registration readRegistration(AgentHub& hub, const Request& req) {
  Registration r;
  std::string reason = hub.state.checkToken(std::string(req[http::field::authorization]));
  if (!reason.empty()) return {{}, {}, reason, http::status::unauthorized};
  auto parsed = halvern::parseJSON(req.body());
  if (!parsed || !parsed->is_object()) return {{}, {}, "invalid json body", http::status::bad_request};
  r.body = parsed->get_object();
  r.sessionID = textOf(r.body, "session_id");
  if (!hub.agent(r.sessionID)) return {{}, {}, "agent session is not connected", http::status::conflict};
  std::string mode = textOf(r.body, "access_mode");
  if (mode.empty()) mode = "public";
  if (mode != "public" && mode != "allowlist" && mode != "dynamic") {
    return {{}, {}, "invalid access_mode", http::status::bad_request};
  }
  // Written back so that fillCommon finds the default "public" when the request left the mode out.
  r.body["access_mode"] = mode;
  return r;
}

// The pointer leads into the vector, so a later push_back can invalidate it.
json::object* findTunnel(std::vector<json::object>& list, std::string_view key, const std::string& value) {
  for (auto& t : list) {
    if (textOf(t, key) == value) return &t;
  }
  return nullptr;
}

// Sets the members both tunnel kinds share, on new and existing records alike. Some are
// overwritten each time, while locked_ip and live_count keep their values where they still apply.
void fillCommon(json::object& t, const Registration& r, AgentHub& hub) {
  t["session_id"] = r.sessionID;
  t["status"] = "online";
  t["agent_connected"] = true;
  t["session_connected"] = true;
  if (auto* agent = hub.agent(r.sessionID)) t["session_client_label"] = agent->label;
  std::string mode = textOf(r.body, "access_mode");
  // Must run before access_mode is overwritten, since it compares the old mode with the new. Going
  // from "dynamic" to "public" clears the locked address; registering as "dynamic" again keeps it.
  if (textOf(t, "access_mode") != mode) t["locked_ip"] = "";
  t["access_mode"] = mode;
  auto* sources = r.body.if_contains("allowed_sources");
  t["allowed_sources"] = sources && sources->is_array() ? *sources : json::value(json::array{});
  if (!t.contains("locked_ip")) t["locked_ip"] = "";
  if (!t.contains("live_count")) t["live_count"] = 0;
}

}  // namespace

void addTunnelRoutes(Router& router, AgentHub& hub, asio::any_io_executor ex, halvern::ContextPtr ctx) {
  router.add(
      "POST", "/v1/tunnels/http", recorded(hub.state, [&hub](RouteContext& rc) -> asio::awaitable<RouteResult> {
        Registration r = readRegistration(hub, rc.request);
        if (!r.failure.empty()) co_return RouteResult{textResponse(rc.request, r.status, r.failure + "\n")};
        std::string sub = textOf(r.body, "subdomain");
        // The name becomes a single host label in the URL below, so dots, slashes, colons and
        // spaces are refused.
        if (sub.empty() || sub.find_first_of("./: ") != std::string::npos) {
          co_return RouteResult{textResponse(rc.request, http::status::bad_request, "invalid subdomain\n")};
        }
        json::object* t = findTunnel(hub.state.httpTunnels, "subdomain", sub);
        // A name is held only while its session is connected. If that session is gone, the new one
        // takes over the record along with its ID.
        if (t && textOf(*t, "session_id") != r.sessionID && hub.agent(textOf(*t, "session_id"))) {
          co_return RouteResult{textResponse(rc.request, http::status::conflict, "subdomain already in use\n")};
        }
        if (!t) {
          // Only new names count against the limit. With a limit of 5 and five records, a sixth
          // name is refused but any of the five can register again; records that aren't online
          // count too.
          if (static_cast<int>(hub.state.httpTunnels.size()) >= hub.state.httpLimit) {
            co_return RouteResult{textResponse(rc.request, http::status::conflict, "http tunnel limit reached\n")};
          }
          hub.state.httpTunnels.push_back(json::object{{"kind", "http"}, {"id", hub.newID("http_")}});
          // Taken after the push_back, which may have moved the vector's elements.
          t = &hub.state.httpTunnels.back();
        }
        (*t)["subdomain"] = sub;
        (*t)["local_url"] = textOf(r.body, "local_url");
        (*t)["url"] = "http://" + sub + "." + hub.ingressHost + ":" + std::to_string(hub.ingressPort);
        fillCommon(*t, r, hub);
        json::object reply{{"id", (*t)["id"]}, {"session_id", r.sessionID}, {"url", (*t)["url"]}};
        co_return RouteResult{jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(reply))};
      }));
  router.add(
      "POST", "/v1/tunnels/tcp", recorded(hub.state, [&hub, ex, ctx](RouteContext& rc) -> asio::awaitable<RouteResult> {
        Registration r = readRegistration(hub, rc.request);
        if (!r.failure.empty()) co_return RouteResult{textResponse(rc.request, r.status, r.failure + "\n")};
        std::string sub = textOf(r.body, "subdomain");
        std::string localHost = textOf(r.body, "local_host");
        auto* portValue = r.body.if_contains("local_port");
        // A port sent as text or as a fraction is read as 0.
        std::int64_t localPort = portValue && portValue->is_int64() ? portValue->get_int64() : 0;
        // The same session re-registering the same local service keeps its tunnel and port.
        json::object* t = nullptr;
        for (auto& candidate : hub.state.tcpTunnels) {
          auto* p = candidate.if_contains("local_port");
          if (textOf(candidate, "session_id") == r.sessionID && textOf(candidate, "subdomain") == sub &&
              textOf(candidate, "local_host") == localHost && p && p->is_int64() && p->get_int64() == localPort) {
            t = &candidate;
          }
        }
        // A record can outlive its listener. In that case the tunnel keeps its ID but gets a new
        // acceptor, and so a new port.
        if (!t || !hub.tcpListeners.count(textOf(*t, "id"))) {
          auto acceptor = std::make_shared<tcp::acceptor>(ex);
          // Port 0 lets the system choose a free port, which is why the number is read from
          // local_endpoint only after the bind.
          tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
          acceptor->open(endpoint.protocol());
          acceptor->bind(endpoint);
          acceptor->listen();
          std::string id = t ? textOf(*t, "id") : hub.newID("tcp_");
          if (!t) {
            hub.state.tcpTunnels.push_back(json::object{{"kind", "tcp"}, {"id", id}});
            t = &hub.state.tcpTunnels.back();
          }
          int port = acceptor->local_endpoint().port();
          (*t)["remote_port"] = port;
          (*t)["address"] = "127.0.0.1:" + std::to_string(port);
          // Keyed by tunnel ID, which is how sweepListeners matches listeners to records. The
          // record is already in tcpTunnels by now, so a sweep won't take this listener for an
          // orphan.
          hub.tcpListeners[id] = acceptor;
          asio::co_spawn(ex, serveTCPIngress(acceptor, hub, id), asio::detached);
        }
        (*t)["subdomain"] = sub;
        (*t)["local_host"] = localHost;
        (*t)["local_port"] = localPort;
        fillCommon(*t, r, hub);
        json::object reply{{"id", (*t)["id"]},
                           {"session_id", r.sessionID},
                           {"address", (*t)["address"]},
                           {"remote_port", (*t)["remote_port"]},
                           {"subdomain", sub}};
        co_return RouteResult{jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(reply))};
      }));
  (void)ctx;
}

// Closes each listener whose tunnel record has gone from state.tcpTunnels. Code that removes a
// tunnel therefore only has to drop the record, and the port is released on the next sweep.
void AgentHub::sweepListeners() {
  for (auto it = tcpListeners.begin(); it != tcpListeners.end();) {
    bool exists = false;
    for (auto& t : state.tcpTunnels) {
      auto* id = t.if_contains("id");
      if (id && id->is_string() && id->get_string() == it->first) exists = true;
    }
    if (exists) {
      ++it;
      continue;
    }
    boost::system::error_code ec;
    // The error_code overload keeps a failed close from throwing, so the entry is still erased and
    // the loop goes on.
    it->second->close(ec);
    it = tcpListeners.erase(it);
  }
}

// Sweeps about every 200 ms, so a removed tunnel's port can stay open for roughly that long. The
// context is checked only between rounds: if it ends during a wait, one more sweep follows before
// the loop stops.
asio::awaitable<void> AgentHub::sweepLoop(halvern::ContextPtr ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!ctx->done()) {
    timer.expires_after(std::chrono::milliseconds(200));
    boost::system::error_code ec;
    // Redirecting the error keeps a cancelled wait from throwing out of the coroutine.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sweepListeners();
  }
}

}  // namespace devserver
