/*
 * Fills state.privateServices, which PrivateHub::listFor appends to its listing, from a file or
 * from a test request. Both ways go through servicesFrom, so they accept the same shapes and
 * replace the whole list.
 */
#include "private_routes.hpp"

#include "api_routes.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace devserver {

namespace {

// Accepts an array of records or an object with a "services" array.
bool servicesFrom(const json::value& value, json::array& out) {
  const json::value* list = &value;
  if (value.is_object()) list = value.get_object().if_contains("services");
  // The shape is checked before out is cleared, so a rejected body leaves the earlier entries in
  // place.
  if (!list || !list->is_array()) return false;
  out.clear();
  for (const auto& item : list->get_array()) {
    // Items that aren't objects are skipped without an error: an array of one record and the
    // number 5 yields one entry.
    if (item.is_object()) out.push_back(item);
  }
  return true;
}

RouteResult reply(Response res) { return RouteResult{std::move(res), false}; }

}  // namespace

// On failure error holds either the system's read message or the expected format, and the state is
// unchanged.
bool loadPrivateServices(const std::string& path, ServerState& state, std::string& error) {
  auto text = halvern::readWholeFile(path);
  if (!text) {
    error = text.error().message();
    return false;
  }
  auto parsed = halvern::parseJSON(*text);
  if (!parsed || !servicesFrom(*parsed, state.privateServices)) {
    error = "want a JSON array of service records or {\"services\": [...]}";
    return false;
  }
  return true;
}

void addPrivateRoutes(Router& router, ServerState& state) {
  if (!state.testControls) return;
  router.add("POST", "/_test/private_services", [&state](RouteContext& rc) -> asio::awaitable<RouteResult> {
    auto parsed = halvern::parseJSON(rc.request.body());
    if (!parsed || !servicesFrom(*parsed, state.privateServices)) {
      co_return reply(textResponse(rc.request, http::status::bad_request, "bad json\n"));
    }
    co_return reply(jsonResponse(rc.request, http::status::ok, "{}"));
  });
}

}  // namespace devserver
