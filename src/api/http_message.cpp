// The helpers of request and reply values that every HTTP path shares.
#include "api/http_client.hpp"
#include "core/strings.hpp"

namespace halvern {

// "DELETE" gives "Delete". The first character is not changed, so "get" stays "get". The empty
// case returns early because substr(1) on an empty view would throw.
std::string methodTitle(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + toLower(std::string_view(method).substr(1));
}

// The views point at string literals and so never dangle. toResponse asks here when a server sends
// no reason phrase: a bare 404 gets the status line "404 Not Found", while an unlisted code such
// as 299 stays "299".
std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Headers are searched in stored order, so of two with the same name the earlier wins. A missing
// header and one with an empty value look the same to the caller; HttpClient::send treats both as
// a redirect without a target.
std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = toLower(name);
  for (const auto& [k, v] : headers) {
    if (toLower(k) == wanted) return v;
  }
  return "";
}

}  // namespace halvern
