#include "direct/candidate.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <set>

#include "cli/json_convert.hpp"
#include "core/json.hpp"
#include "core/port.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "direct/nat_mapping.hpp"

namespace halvern {

namespace {

// The canonical text of an IP literal (IPv4-mapped IPv6 as dotted IPv4).
std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.scope_id() != 0) return std::nullopt;  // zones are not literals of a candidate
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  return address;
}

// A peer's "mapping" member when it names a mapping we know; a member of
// another kind never spoils the candidate.
std::string knownMapping(const boost::json::value& item) {
  const auto* object = item.if_object();
  const auto* v = object ? object->if_contains(kCandidateMappingKey) : nullptr;
  if (!v || !v->is_string()) return "";
  auto mapping = natMappingFromName(trimSpace(std::string(v->get_string())));
  return mapping == NatMapping::unknown ? "" : std::string(natMappingName(mapping));
}

// A peer's "opened" member: the addresses of it that are IP literals with a
// port, in canonical form, at most as many as a peer may send candidates;
// anything else is left out and never spoils the candidate.
std::vector<std::string> openedMember(const boost::json::value& item) {
  std::vector<std::string> out;
  const auto* object = item.if_object();
  const auto* v = object ? object->if_contains(kCandidateOpenedKey) : nullptr;
  if (!v || !v->is_array()) return out;
  for (const auto& entry : v->get_array()) {
    if (out.size() >= kMaxIncomingCandidates) break;
    if (!entry.is_string()) continue;
    auto hostPort = splitHostPort(std::string(entry.get_string()));
    if (!hostPort) continue;
    auto ip = parseIP(hostPort->host);
    auto port = parsePort(hostPort->port);
    if (!ip || !port) continue;
    std::string address = joinHostPort(ip->to_string(), *port);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  return out;
}

std::string addressText(std::string_view host, int port) { return joinHostPort(host, port); }

// A mapped address needs no punching and answers at once, while a dial to a
// reflexive address of a NAT that maps per destination only times out.
int rankOf(const DirectCandidate& c) {
  if (auto ip = parseIP(c.Host); ip && ip->is_loopback()) return 4;
  if (c.Type == kCandidatePortMapped) return 0;
  if (c.Type == kCandidateSrflx) return 1;
  if (c.Type == kCandidateHost) return 2;
  return 3;
}

}  // namespace

std::string DirectCandidate::address() const { return addressText(Host, Port); }

boost::json::value DirectCandidate::toJSON() const {
  json::object out{{"type", Type}, {"network", Network}, {"host", Host}, {"port", Port}};
  if (!Mapping.empty()) out[kCandidateMappingKey] = Mapping;
  if (!OpenedToward.empty()) {
    json::array opened;
    for (const auto& address : OpenedToward) opened.emplace_back(address);
    out[kCandidateOpenedKey] = std::move(opened);
  }
  return out;
}

Error DirectCandidate::decode(const boost::json::value& value, DirectCandidate& out) {
  JsonFields fields(value, "directCandidate");
  fields.read("type", out.Type).read("network", out.Network).read("host", out.Host).read("port", out.Port);
  out.Mapping = knownMapping(value);
  out.OpenedToward = openedMember(value);
  return fields.error();
}

boost::json::value candidatesToJSON(const std::vector<DirectCandidate>& candidates) {
  json::array out;
  for (const auto& c : candidates) out.push_back(c.toJSON());
  return out;
}

std::vector<DirectCandidate> directCandidatesFromAny(const boost::json::value* value) {
  std::vector<DirectCandidate> out;
  if (!value || !value->is_array()) return out;
  std::set<std::string> seen;
  for (const auto& item : value->get_array()) {
    if (out.size() >= kMaxIncomingCandidates) break;
    if (!item.is_object()) continue;
    std::string network = toLower(trimSpace(asString(item, "network")));
    if (network.empty()) network = "udp";
    if (network != "udp") continue;
    auto ip = parseIP(trimSpace(asString(item, "host")));
    if (!ip) continue;
    double port = std::trunc(asFloat(item, "port"));
    if (!isValidPort(port)) continue;
    DirectCandidate c;
    c.Host = ip->to_string();
    c.Port = static_cast<int>(port);
    if (!seen.insert(c.address()).second) continue;
    c.Type = trimSpace(asString(item, "type"));
    if (c.Type.empty()) c.Type = kCandidateHost;
    c.Network = "udp";
    c.Mapping = knownMapping(item);
    c.OpenedToward = openedMember(item);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<DirectCandidate> orderDirectCandidates(const std::vector<DirectCandidate>& candidates) {
  std::vector<std::pair<int, DirectCandidate>> ranked;
  ranked.reserve(candidates.size());
  // The rank is computed once for each candidate, because finding it parses the host and the sort
  // would otherwise repeat that for every comparison.
  for (const auto& c : candidates) ranked.emplace_back(rankOf(c), c);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.Host < b.second.Host;
  });
  std::vector<DirectCandidate> out;
  out.reserve(ranked.size());
  for (auto& [rank, c] : ranked) out.push_back(std::move(c));
  return out;
}

}  // namespace halvern
