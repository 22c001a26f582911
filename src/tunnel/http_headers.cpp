/*
 * Prepares a public request's headers and target for the local service, and turns local redirects
 * back into public addresses. Lookups and removals compare names in lower case, while writes go
 * straight to canonical keys, so a HeaderSet has to hold canonical keys for a write to replace the
 * client's entry. applyTrustedProvenance deletes the client's forwarding headers before it writes
 * those from the server. publicBaseURL reads the same headers, so called afterwards it sees the
 * values written there, and its result is the base for rewriteLocalRedirectLocation.
 */
#include "tunnel/http_headers.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"

namespace halvern {

namespace {

// Member text of the provenance; missing or null members are empty.
std::string provenanceText(const boost::json::value& provenance, std::string_view key) {
  const boost::json::value* v = member(provenance, key);
  if (!v || v->is_null()) return "";
  return asString(v);
}

// Scans the whole map, because its own ordering is case-sensitive. With two spellings present the
// first in byte order wins, "HOST" before "Host". The pointer refers into the map and dies with
// that entry.
const std::string* findIgnoringCase(const HeaderSet& headers, std::string_view name) {
  std::string wanted = toLower(name);
  for (const auto& [k, v] : headers) {
    if (toLower(k) == wanted) return &v;
  }
  return nullptr;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  if (!isHTTPToken(name)) return std::string(name);
  // Token characters are ASCII: plain arithmetic, no locale lookups.
  std::string out(name);
  // True at the start and after each "-", so "x-real-IP" becomes "X-Real-Ip". An underscore starts
  // no new word. The ASCII cases lie 32 apart.
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

HeaderSet headerSetFromJSON(const boost::json::value* headers) {
  HeaderSet out;
  // Spellings that share a canonical key collapse into one entry, and the value assigned last
  // stays.
  for (auto& [name, value] : toStringMap(headers)) out[canonicalHeaderKey(name)] = value;
  return out;
}

bool shouldDropProxyHeader(std::string_view name) {
  // CGI and WSGI stacks read "X_Forwarded_For" as "X-Forwarded-For".
  std::string lower = toLower(name);
  std::replace(lower.begin(), lower.end(), '_', '-');
  if (lower == "forwarded" || lower == "x-real-ip") return true;
  // The prefix is 12 characters long, so the bare "x-forwarded-" is kept and anything longer is
  // dropped.
  return lower.size() > 12 && startsWith(lower, "x-forwarded-");
}

bool isUpgradeRequest(const HeaderSet& headers) {
  // A blank Upgrade value does not decide the matter; the Connection options are still looked at.
  if (const std::string* upgrade = findIgnoringCase(headers, "Upgrade"); upgrade && !trimSpace(*upgrade).empty()) {
    return true;
  }
  const std::string* connection = findIgnoringCase(headers, "Connection");
  if (!connection) return false;
  // Connection is a comma list: "keep-alive, Upgrade" splits into two options, and the second
  // matches once its space and case are gone.
  for (const auto& option : split(*connection, ',')) {
    if (toLower(trimSpace(option)) == "upgrade") return true;
  }
  return false;
}

void stripHopByHopHeaders(HeaderSet& headers) {
  static constexpr std::string_view kHopByHop[] = {
      "connection",        "keep-alive",         "proxy-connection",   "te", "trailer", "upgrade",
      "transfer-encoding", "proxy-authenticate", "proxy-authorization"};
  // The named headers are collected as copies before anything is erased, since the loop below also
  // removes Connection itself. "Connection: close, X-Trace" therefore takes X-Trace out wherever
  // it sorts in the map.
  std::vector<std::string> named;
  if (const std::string* connection = findIgnoringCase(headers, "Connection")) {
    for (const auto& option : split(*connection, ',')) named.push_back(toLower(trimSpace(option)));
  }
  for (auto it = headers.begin(); it != headers.end();) {
    std::string lower = toLower(it->first);
    bool hop = std::find(std::begin(kHopByHop), std::end(kHopByHop), lower) != std::end(kHopByHop) ||
               std::find(named.begin(), named.end(), lower) != named.end();
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = hop ? headers.erase(it) : std::next(it);
  }
}

Error validateRequestTarget(std::string_view method, std::string_view pathQS) {
  // Only origin-form reaches the local service ("*" for OPTIONS): anything
  // else could name another host or smuggle credentials into the URL.
  if (startsWith(pathQS, "/") || (pathQS == "*" && method == "OPTIONS")) return {};
  // An empty target ends up here too, as does "*" with a method other than OPTIONS.
  return makeError("invalid request target " + quote(std::string(pathQS)));
}

// An object without these members gives three empty texts, not nullopt; applyTrustedProvenance
// then sets nothing, just as for none.
std::optional<Provenance> provenanceFromJSON(const boost::json::value* provenance) {
  if (!provenance || !provenance->is_object()) return std::nullopt;
  return Provenance{provenanceText(*provenance, "client_ip"), provenanceText(*provenance, "scheme"),
                    provenanceText(*provenance, "public_host")};
}

void applyTrustedProvenance(HeaderSet& headers, const Provenance* provenance) {
  // The removal runs before the provenance is looked at, so a request without one still loses the
  // client's forwarding headers.
  for (auto it = headers.begin(); it != headers.end();) {
    it = shouldDropProxyHeader(it->first) ? headers.erase(it) : std::next(it);
  }
  if (!provenance) return;
  std::string clientIP = trimSpace(provenance->clientIP);
  boost::system::error_code ec;
  // The overload with an error code keeps a malformed address from throwing. Each of the three
  // fields is checked on its own: a bad address leaves out its two headers but does not hold back
  // scheme or host.
  boost::asio::ip::make_address(clientIP, ec);
  if (!clientIP.empty() && !ec) {
    headers["X-Forwarded-For"] = clientIP;
    headers["X-Real-Ip"] = clientIP;
  }
  std::string scheme = toLower(trimSpace(provenance->scheme));
  if (scheme == "http" || scheme == "https") {
    headers["X-Forwarded-Proto"] = scheme;
    headers["X-Forwarded-Scheme"] = scheme;
  }
  std::string host = trimSpace(provenance->publicHost);
  // A line break would end the header line early, and a slash or backslash would start a path once
  // the host is put into a URL. A refused host leaves Host with the value it had.
  if (!host.empty() && host.find_first_of("\r\n/\\") == std::string::npos) {
    headers["X-Forwarded-Host"] = host;
    headers["Host"] = host;
  }
}

void applyTrustedProvenance(HeaderSet& headers, const boost::json::value* provenance) {
  auto read = provenanceFromJSON(provenance);
  applyTrustedProvenance(headers, read ? &*read : nullptr);
}

std::optional<PublicBase> publicBaseURL(const HeaderSet& headers) {
  const std::string* host = findIgnoringCase(headers, "Host");
  if (!host || host->empty()) return std::nullopt;
  std::string scheme;
  // An empty value counts as missing: first X-Forwarded-Proto, then X-Forwarded-Scheme, then
  // "https".
  if (auto* proto = findIgnoringCase(headers, "X-Forwarded-Proto"); proto && !proto->empty()) {
    scheme = *proto;
  } else if (auto* alt = findIgnoringCase(headers, "X-Forwarded-Scheme"); alt && !alt->empty()) {
    scheme = *alt;
  } else {
    scheme = "https";
  }
  return PublicBase{toLower(scheme), *host};
}

std::pair<std::string, bool> rewriteLocalRedirectLocation(const std::string& location, const std::string& requestURL,
                                                          const PublicBase& base) {
  auto loc = parseURL(location);
  auto req = parseURL(requestURL);
  if (!loc || !req || loc->scheme.empty()) return {location, false};
  if (toLower(loc->host) != toLower(req->host)) return {location, false};
  URL out = *loc;
  out.scheme = base.scheme;
  out.host = base.host;
  return {out.toString(), true};
}

std::string localRequestURL(std::string_view localURL, std::string_view pathQS) {
  while (!localURL.empty() && localURL.back() == '/') localURL.remove_suffix(1);
  return std::string(localURL) + std::string(pathQS);
}

std::string base64DecodePrefix(std::string_view text) {
  if (auto whole = base64Decode(text)) return std::move(*whole);
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto group = base64Decode(text.substr(i, 4));
    if (!group) break;
    out += *group;
    // Padding ends the data: this loop takes "A" from "QQ==QUJD" and stops.
    if (text.substr(i, 4).find('=') != std::string_view::npos) break;
  }
  return out;
}

}  // namespace halvern
