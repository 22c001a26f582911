#pragma once
// "http_request" messages, read straight from the frame's text: every public
// HTTP request arrives as one, and a generic JSON tree would build a node
// and a copy for each header and the whole body's base64 before the request
// is taken out of it. The fast reader takes the usual form: one object whose
// members are strings (escapes and UTF-8 as JSON has them) or literals, with
// "headers" an object of strings and "provenance" null or an object of
// strings or nulls, no member twice and no header name twice in any spelling. Anything
// else is left to the generic decoder, and httpRequestFromJSON reads the
// same fields from its tree.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/http_headers.hpp"

namespace halvern {

inline constexpr std::string_view kHTTPRequestType = "http_request";

struct HttpRequestMessage {
  // Missing members read as "<nil>", as every lenient member read does.
  std::string requestID, method, pathQS;
  HeaderSet headers;  // by canonical name, as the public client sent them
  std::optional<Provenance> provenance;
  // The body's base64; a view into the text (or the decoded tree) it was
  // read from, empty when the member is missing or not a string.
  std::string_view bodyB64;

  bool operator==(const HttpRequestMessage&) const = default;
};

// Nothing when the text is not an "http_request" in the usual form.
std::optional<HttpRequestMessage> scanHttpRequest(std::string_view text);
// The same fields from a decoded message.
HttpRequestMessage httpRequestFromJSON(const boost::json::value& message);

}  // namespace halvern
