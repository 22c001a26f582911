/*
 * Registers the HTTP routes that report the version and list or remove tunnels, and the test
 * routes that inspect and steer them through the same ServerState. The API handlers sit inside
 * recorded, which logs the request, then applies a forced reply if one is set for the path, and
 * only then calls the handler. The token check is part of the handlers, so rejected requests are
 * logged too. The test routes are registered bare and stay out of the log. Handlers keep
 * references to the state, which has to outlive the router.
 */
#include "api_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "download_routes.hpp"

namespace devserver {

namespace {

// Requires an accepted bearer token; returns the 401 reply otherwise.
std::optional<Response> requireToken(ServerState& state, const Request& req) {
  // An empty reason means the token was accepted.
  std::string reason = state.checkToken(std::string(req[http::field::authorization]));
  if (reason.empty()) return std::nullopt;
  return textResponse(req, http::status::unauthorized, reason + "\n");
}

RouteResult reply(Response res) { return RouteResult{std::move(res), false}; }

// Builds the handler for one tunnel kind. The kind is captured by value, since the handler runs
// long after this call has returned.
Handler deleteOne(ServerState& state, std::string kind) {
  return [&state, kind](RouteContext& rc) -> asio::awaitable<RouteResult> {
    if (auto denied = requireToken(state, rc.request)) co_return reply(*denied);
    std::string target(rc.request.target());
    std::string prefix = "/v1/tunnels/" + kind + "/";
    // What follows the prefix is the ID: "/v1/tunnels/http/t1" gives "t1". This relies on the
    // route pattern to let only such targets through.
    std::string id = target.substr(prefix.size());
    auto& list = kind == "http" ? state.httpTunnels : state.tcpTunnels;
    for (auto it = list.begin(); it != list.end(); ++it) {
      auto* v = it->if_contains("id");
      if (v && v->is_string() && v->get_string() == id) {
        // The erase invalidates the iterator, so the handler returns at once.
        list.erase(it);
        co_return reply(jsonResponse(rc.request, http::status::ok, "{\"ok\":true}"));
      }
    }
    co_return reply(textResponse(rc.request, http::status::not_found, "tunnel not found\n"));
  };
}

}  // namespace

Handler recorded(ServerState& state, Handler inner) {
  return [&state, inner](RouteContext& rc) -> asio::awaitable<RouteResult> {
    RecordedRequest r;
    r.method = std::string(rc.request.method_string());
    r.target = std::string(rc.request.target());
    for (const auto& field : rc.request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header that occurs twice keeps its last value.
      r.headers[name] = std::string(field.value());
    }
    r.body = rc.request.body();
    // Forced replies are keyed by path without the query, so "/v1/tunnels?a=1" looks up
    // "/v1/tunnels". Taken before r is moved into the log.
    std::string path = r.target.substr(0, r.target.find('?'));
    state.record(std::move(r));
    auto forced = state.forced.find(path);
    if (forced != state.forced.end()) {
      // A copy, because the entry may be erased on the next line and other requests can change the
      // map during the delay.
      ForcedReply f = forced->second;
      // Counts the use before the delay. A count of 2 serves two requests and then goes; 0 or a
      // negative one stays until replaced.
      if (forced->second.remaining > 0 && --forced->second.remaining == 0) state.forced.erase(forced);
      if (f.delayMS > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(f.delayMS));
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Status 0 only delays the route's own answer.
      if (f.status == 0) co_return co_await inner(rc);
      // The handler is not called, so its token check is skipped as well.
      co_return reply(textResponse(rc.request, static_cast<http::status>(f.status), f.body));
    }
    co_return co_await inner(rc);
  };
}

void addAPIRoutes(Router& router, ServerState& state) {
  router.add("GET", "/v1/version", recorded(state, [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
               if (state.versionDelayMS > 0) {
                 asio::steady_timer timer(co_await asio::this_coro::executor,
                                          std::chrono::milliseconds(state.versionDelayMS));
                 co_await timer.async_wait(asio::use_awaitable);
               }
               // Works on a copy, so the directory's builds do not pile up in the configured
               // reply.
               json::object body = state.versionReply;
               if (!state.downloadsDir.empty()) {
                 // The directory's builds, as they are now, next to any others.
                 json::object downloads;
                 if (auto* d = body.if_contains("downloads"); d && d->is_object()) downloads = d->get_object();
                 // Links are built from the Host header, so they carry the name and port the
                 // client itself used.
                 std::string base = "http://" + std::string(rc.request[http::field::host]);
                 // A build in the directory replaces a configured entry with the same key; other
                 // entries stay.
                 for (const auto& [key, url] : announcedDownloads(state.downloadsDir, base)) downloads[key] = url;
                 body["downloads"] = std::move(downloads);
               }
               co_return reply(jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(body)));
             }));
  router.add("GET", "/v1/tunnels", recorded(state, [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
               if (auto denied = requireToken(state, rc.request)) co_return reply(*denied);
               co_return reply(jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(state.tunnelList())));
             }));
  router.add(
      "DELETE", "/v1/tunnels", recorded(state, [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
        if (auto denied = requireToken(state, rc.request)) co_return reply(*denied);
        // Counted before clearing: 3 HTTP and 2 TCP tunnels give {"removed":5}.
        size_t removed = state.httpTunnels.size() + state.tcpTunnels.size();
        state.httpTunnels.clear();
        state.tcpTunnels.clear();
        co_return reply(jsonResponse(rc.request, http::status::ok, "{\"removed\":" + std::to_string(removed) + "}"));
      }));
  router.add("DELETE", "/v1/tunnels/http/*", recorded(state, deleteOne(state, "http")));
  router.add("DELETE", "/v1/tunnels/tcp/*", recorded(state, deleteOne(state, "tcp")));
}

void addTestRoutes(Router& router, ServerState& state) {
  // Without test controls none of the routes below is registered.
  if (!state.testControls) return;
  router.add("GET", "/_test/requests", [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
    json::array out;
    for (const auto& r : state.requests) {
      json::object headers;
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back(json::object{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    }
    co_return reply(jsonResponse(rc.request, http::status::ok, halvern::encodeJSON(out)));
  });
  router.add("DELETE", "/_test/requests", [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
    state.requests.clear();
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
  // Body: {"http": [records], "tcp": [records], "http_limit": n, "listing": {members}} replaces the
  // tunnel list; "listing" members override the computed ones of GET /v1/tunnels.
  router.add("POST", "/_test/tunnels", [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !parsed->is_object())
      co_return reply(textResponse(rc.request, http::status::bad_request, "bad json\n"));
    const auto& o = parsed->get_object();
    // An absent or non-array member leaves the list as it is, while an array replaces it, even an
    // empty one. Items that are not objects are left out.
    auto load = [](const json::value* v, std::vector<json::object>& into) {
      if (!v || !v->is_array()) return;
      into.clear();
      for (const auto& item : v->get_array()) {
        if (item.is_object()) into.push_back(item.get_object());
      }
    };
    load(o.if_contains("http"), state.httpTunnels);
    load(o.if_contains("tcp"), state.tcpTunnels);
    if (auto* l = o.if_contains("http_limit"); l && l->is_int64()) state.httpLimit = static_cast<int>(l->get_int64());
    if (auto* l = o.if_contains("listing"); l && l->is_object()) state.listingOverrides = l->get_object();
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
  // Body: the whole GET /v1/version reply from now on.
  router.add("POST", "/_test/version", [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !parsed->is_object())
      co_return reply(textResponse(rc.request, http::status::bad_request, "bad json\n"));
    // Replaces the whole reply; GET /v1/version still adds the directory's builds to its copy.
    state.versionReply = parsed->get_object();
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
  // Body: {"path": "/v1/tunnels", "status": 404, "body": "...", "delay_ms": 0, "count": 1};
  // status 0 delays the real answer.
  router.add("POST", "/_test/force", [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !parsed->is_object())
      co_return reply(textResponse(rc.request, http::status::bad_request, "bad json\n"));
    const auto& o = parsed->get_object();
    // Members that are absent or of another type keep the defaults of ForcedReply.
    ForcedReply f;
    std::string path;
    if (auto* v = o.if_contains("path"); v && v->is_string()) path = std::string(v->get_string());
    if (auto* v = o.if_contains("status"); v && v->is_int64()) f.status = static_cast<int>(v->get_int64());
    if (auto* v = o.if_contains("body"); v && v->is_string()) f.body = std::string(v->get_string());
    if (auto* v = o.if_contains("delay_ms"); v && v->is_int64()) f.delayMS = static_cast<int>(v->get_int64());
    if (auto* v = o.if_contains("count"); v && v->is_int64()) f.remaining = static_cast<int>(v->get_int64());
    // One entry per path: a new one replaces the old together with its remaining count. recorded
    // compares paths without a query, so one given here with "?" would not match.
    state.forced[path] = f;
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
}

}  // namespace devserver
