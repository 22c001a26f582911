// Dynamic access: the server locks the tunnel to its first client address;
// the session polls the tunnel list and reports each new lock holder once.
#include "cli/json_convert.hpp"
#include "tunnel/tunnel_session.hpp"

namespace halvern {

namespace {

// The "locked_ip" of the record with this ID in the list's group, if any.
std::optional<std::string> lockedIPOf(const json::value& list, std::string_view group, const std::string& id) {
  const json::value* records = member(list, group);
  if (!records || !records->is_array()) return std::nullopt;
  for (const auto& record : records->get_array()) {
    const json::value* rid = member(record, "id");
    if (!rid || !rid->is_string() || rid->get_string() != id) continue;
    const json::value* ip = member(record, "locked_ip");
    return ip && ip->is_string() ? std::string(ip->get_string()) : std::string();
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> TunnelSession::reportDynamicLockIfNeeded(std::string state) {
  if (options_.accessMode != "dynamic" || state != "connected") co_return;
  auto address = co_await fetchCurrentLockedIP();
  if (!address) co_return;
  if (!address->empty() && shouldReportLockIP(*address)) printer_.warn("dynamic lock claimed by " + *address + "\n");
}

asio::awaitable<Result<std::string>> TunnelSession::fetchCurrentLockedIP() {
  json::value list;
  if (auto err = co_await env_.api.request(options_.opts.Server, options_.opts.Token, "GET", "/v1/tunnels",
                                           std::nullopt, &list)) {
    co_return err;
  }
  // The label is the user-visible decoding error text; it stays as it is.
  if (!list.is_null() && !list.is_object()) co_return makeError("json: cannot unmarshal into main.listTunnelResponse");
  if (!httpTunnelID_.empty()) {
    if (auto ip = lockedIPOf(list, "http", httpTunnelID_)) co_return *ip;
  }
  if (!tcpTunnelID_.empty()) {
    if (auto ip = lockedIPOf(list, "tcp", tcpTunnelID_)) co_return *ip;
  }
  co_return std::string();
}

bool TunnelSession::shouldReportLockIP(const std::string& address) {
  if (address.empty() || address == reportedLockIP_) return false;
  reportedLockIP_ = address;
  return true;
}

}  // namespace halvern
