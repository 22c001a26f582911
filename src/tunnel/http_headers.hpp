#pragma once
// Header rules of HTTP forwarding: which forwarding headers the public side
// may not set, the ones the server vouches for, and the rewriting of local
// redirects to the public address.
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/http_token.hpp"

namespace halvern {

// Request headers by canonical name, one value each.
using HeaderSet = std::map<std::string, std::string>;

// "content-type" -> "Content-Type"; names with characters outside the token
// set are left as they are.
std::string canonicalHeaderKey(std::string_view name);
// The "headers" member of an "http_request" as a header set.
HeaderSet headerSetFromJSON(const boost::json::value* headers);

// "Forwarded", "X-Real-IP" and "X-Forwarded-<anything>", in any spelling
// and with "_" for "-".
bool shouldDropProxyHeader(std::string_view name);
// True when the request asks to switch protocols ("Upgrade", or "upgrade"
// among the "Connection" options); such a stream cannot be carried.
bool isUpgradeRequest(const HeaderSet& headers);
// Removes the headers that concern only the public hop: Connection and every
// header it names, Keep-Alive, Proxy-Connection, TE, Trailer, Upgrade,
// Transfer-Encoding and the proxy credentials.
void stripHopByHopHeaders(HeaderSet& headers);
// The path and query must be origin-form ("/..."), or "*" for OPTIONS.
Error validateRequestTarget(std::string_view method, std::string_view pathQS);
// What the server vouches for about a public request: its "provenance"
// object's members as text, a missing or null member empty.
struct Provenance {
  std::string clientIP, scheme, publicHost;
  bool operator==(const Provenance&) const = default;
};
// The provenance in a decoded message's member; none when it is not an object.
std::optional<Provenance> provenanceFromJSON(const boost::json::value* provenance);

// Removes the public client's forwarding headers and sets the ones the
// server's provenance vouches for (none: only the removal).
void applyTrustedProvenance(HeaderSet& headers, const Provenance* provenance);
void applyTrustedProvenance(HeaderSet& headers, const boost::json::value* provenance);

struct PublicBase {
  std::string scheme;
  std::string host;
};
std::optional<PublicBase> publicBaseURL(const HeaderSet& headers);
// The location with the public scheme and host, when it is absolute and
// names the local request's own host; {location, false} otherwise.
std::pair<std::string, bool> rewriteLocalRedirectLocation(const std::string& location, const std::string& requestURL,
                                                          const PublicBase& base);
// The local URL without trailing "/" followed by the path and query as given.
std::string localRequestURL(std::string_view localURL, std::string_view pathQS);
// Standard base64: the bytes of the whole groups before the first invalid one.
std::string base64DecodePrefix(std::string_view text);

}  // namespace halvern
