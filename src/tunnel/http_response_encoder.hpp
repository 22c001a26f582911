#pragma once
// "http_response" messages, written straight into the frame's text with the
// body's base64, instead of a JSON tree that would hold a copy of every
// header and of the whole encoded body. The text is the one encodeMessage
// gives for the same object, member for member:
//   {"type":"http_response","request_id":...,"status":N,
//    "headers":{name: values joined with ", "},
//    "header_values":{name: [values]},   (only names that occur twice or more)
//    "body_b64":...}
// "header_values" goes out only when a header repeats: servers that do not
// know it read "headers" alone, and joining breaks some headers (Set-Cookie
// values carry commas of their own).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern {

inline constexpr std::string_view kHTTPResponseType = "http_response";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// headers: name and value pairs in the order of the reply, a repeated name
// spelled the same each time; names are grouped in the order they first
// appear.
std::string encodeHttpResponse(std::string_view requestID, int status, const HeaderList& headers,
                               std::string_view body);

}  // namespace halvern
