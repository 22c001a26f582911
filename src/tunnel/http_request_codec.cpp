/*
 * Turns an "http_request" message into an HttpRequestMessage, in one pass over its text or from a
 * decoded JSON tree. scanHttpRequest walks the members in whatever order they come and returns
 * nullopt at the first departure from the form it knows, so no half-read request gets out and the
 * caller can still decode the text generically for httpRequestFromJSON. Both ways canonicalize
 * header names. The body stays a view, so the text or tree must outlive the result.
 */
#include "tunnel/http_request_codec.hpp"

#include "channel/json_scanner.hpp"
#include "cli/json_convert.hpp"

namespace halvern {

namespace {

// Has to match what asString gives for a missing member, or the two readers would differ on the
// same message.
constexpr const char* kMissing = "<nil>";

// Members of the top-level object the reader takes; each at most once.
enum Member { kType, kRequestID, kMethod, kPathQS, kHeaders, kProvenance, kBody, kMemberCount };

// The position in kNames is used as a Member value, so both lists must keep the same order.
// Unknown names give -1.
int memberIndex(std::string_view key) {
  static constexpr std::string_view kNames[] = {"type",    "request_id", "method",  "path_qs",
                                                "headers", "provenance", "body_b64"};
  for (int i = 0; i < kMemberCount; ++i) {
    if (key == kNames[i]) return i;
  }
  return -1;
}

// {"name": "value", ...}: every name once, also across spellings.
bool readHeaders(JsonScanner& s, HeaderSet& out) {
  if (!s.take('{')) return false;
  // The empty object is handled apart because the loop expects a name first; that also makes it
  // refuse a trailing comma.
  if (s.take('}')) return true;
  std::string name, value;
  do {
    if (!s.string(name) || !s.take(':') || !s.string(value)) return false;
    // emplace refuses a key already present: "host" after "Host" has the same canonical name and
    // ends the fast read.
    if (!out.emplace(canonicalHeaderKey(name), std::move(value)).second) return false;
  } while (s.take(','));
  return s.take('}');
}

// {"client_ip": ..., "scheme": ..., "public_host": ...}: strings or nulls;
// other members are skipped when they are strings or literals.
bool readProvenance(JsonScanner& s, Provenance& out) {
  if (!s.take('{')) return false;
  if (s.take('}')) return true;
  std::string key;
  // Tracked apart from the values, since a null or empty first occurrence would leave no trace in
  // the field.
  bool seen[3] = {false, false, false};
  do {
    if (!s.string(key) || !s.take(':')) return false;
    std::string* field = nullptr;
    int index = -1;
    if (key == "client_ip") {
      field = &out.clientIP, index = 0;
    } else if (key == "scheme") {
      field = &out.scheme, index = 1;
    } else if (key == "public_host") {
      field = &out.publicHost, index = 2;
    }
    if (!field) {
      if (!s.skipScalar()) return false;
      // In a do-while, continue jumps to the condition, so the comma after the skipped member is
      // still consumed.
      continue;
    }
    if (seen[index]) return false;
    seen[index] = true;
    if (s.peek() == '"') {
      if (!s.string(*field)) return false;
    } else if (!s.literal("null")) {
      return false;
    }
  } while (s.take(','));
  return s.take('}');
}

}  // namespace

std::optional<HttpRequestMessage> scanHttpRequest(std::string_view text) {
  JsonScanner s(text);
  // An empty object has no type and so cannot be a request.
  if (!s.take('{') || s.take('}')) return std::nullopt;
  HttpRequestMessage out;
  bool seen[kMemberCount] = {};
  std::string key, type;
  do {
    if (!s.string(key) || !s.take(':')) return std::nullopt;
    int member = memberIndex(key);
    if (member < 0) {
      if (!s.skipScalar()) return std::nullopt;
      continue;
    }
    if (seen[member]) return std::nullopt;
    seen[member] = true;
    bool ok = false;
    if (member == kType) {
      // A different type fails at once, wherever it stands among the members; a missing one is
      // caught after the loop.
      ok = s.string(type) && type == kHTTPRequestType;
    } else if (member == kRequestID) {
      ok = s.string(out.requestID);
    } else if (member == kMethod) {
      ok = s.string(out.method);
    } else if (member == kPathQS) {
      ok = s.string(out.pathQS);
    } else if (member == kHeaders) {
      ok = readHeaders(s, out.headers);
    } else if (member == kProvenance) {
      // emplace makes the Provenance that is then filled in place, while null leaves the optional
      // empty.
      ok = s.peek() == '{' ? readProvenance(s, out.provenance.emplace()) : s.literal("null");
    } else if (member == kBody) {
      // Base64 needs no escapes: one with escapes takes the generic way.
      auto body = s.plainString();
      ok = body.has_value();
      if (ok) out.bodyB64 = *body;
    }
    if (!ok) return std::nullopt;
  } while (s.take(','));
  // Text after the closing brace also rejects the message.
  if (!s.take('}') || !s.atEnd() || !seen[kType]) return std::nullopt;
  // Goes by seen and not by emptiness, so an explicit "" stays "".
  if (!seen[kRequestID]) out.requestID = kMissing;
  if (!seen[kMethod]) out.method = kMissing;
  if (!seen[kPathQS]) out.pathQS = kMissing;
  return out;
}

HttpRequestMessage httpRequestFromJSON(const boost::json::value& message) {
  HttpRequestMessage out;
  out.requestID = asString(message, "request_id");
  out.method = asString(message, "method");
  out.pathQS = asString(message, "path_qs");
  out.headers = headerSetFromJSON(member(message, "headers"));
  out.provenance = provenanceFromJSON(member(message, "provenance"));
  // Another type leaves the view empty, where asString would have to produce a text. The view
  // points into the tree's own string.
  if (const boost::json::value* body = member(message, "body_b64"); body && body->is_string()) {
    out.bodyB64 = body->get_string();
  }
  return out;
}

}  // namespace halvern
