/*
 * Takes URLs and "host:port" addresses apart and puts them together again. parseURL cuts the text
 * from the outside in: fragment, scheme, query, then authority and path, each step working on what
 * the one before left in rest. The parts are stored raw, without decoding escapes, so toString can
 * join them as they are; hostname and port split the host field only when asked.
 */
#include "core/url.hpp"

#include <algorithm>
#include <cctype>

#include "core/strings.hpp"

namespace halvern {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks percent escapes: "%" must be followed by two hex digits.
bool validEscapes(std::string_view s, std::string& bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must exist: "%4" at the end of the text fails and "%41" passes. The error shows
    // at most three characters.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return false;
    }
    i += 2;
  }
  return true;
}

// Takes an empty text or a colon followed by digits. A lone ":" passes as an empty port, and the
// size of the number is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes from 0x80 up are let through, so host names in UTF-8 pass. "%" passes too, and parseURL
// checks the escapes afterwards.
bool validHostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  static const std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"%";
  return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

Error parseError(std::string_view text, std::string reason) {
  return makeError("parse " + quote(text) + ": " + reason);
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  auto colon = h.rfind(':');
  // Only a valid port is cut off: "example.com:80" gives "example.com", while "a:b" stays whole.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  auto close = h.rfind(']');
  // In "[::1]" the last colon lies inside the brackets, so it belongs to the address and there is
  // no port.
  if (close != std::string_view::npos && close > colon) return "";
  if (!validOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority || !scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (hasAuthority || !host.empty() || !userinfo.empty()) {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += host;
      }
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  // The flag keeps a bare "?" that had no query after it, as hasFragment keeps a bare "#".
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URL> parseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  // The fragment goes first because it may itself hold "?", "/" or ":", which would mislead the
  // later steps.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
    std::string bad;
    if (!validEscapes(u.fragment, bad)) return parseError(text, "invalid URL escape " + quote(bad));
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return parseError(text, "net/url: invalid control character in URL");
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      u.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Query.
  if (endsWith(rest, "?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!startsWith(rest, "/")) {
    // With a scheme but no leading slash the remainder is opaque: "mailto:a@b" gives "a@b", and no
    // host or path is filled in.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (segment.find(':') != std::string_view::npos) {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !startsWith(rest, "///")) && startsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    // The path is taken from the uncut authority, so this must come before the next line shortens
    // it.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.hasAuthority = true;
    std::string_view host = authority;
    // The last "@" divides, and the loop below lets "@" through, so "a@b@h" gives userinfo "a@b"
    // and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
      for (char c : u.userinfo) {
        if (!validHostByte(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '<' || c == '>' || c == '"') {
          if (c != '@' && c != '/' && c != '?') return parseError(text, "net/url: invalid userinfo");
        }
      }
    }
    if (!host.empty() && host[0] == '[') {
      auto close = host.rfind(']');
      if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
      // Whatever follows the last bracket must be a port or nothing: "[::1]:22" leaves ":22".
      auto colonPort = host.substr(close + 1);
      if (!validOptionalPort(colonPort)) {
        return parseError(text, "invalid port " + quote(colonPort) + " after host");
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      auto colonPort = host.substr(colon);
      if (!validOptionalPort(colonPort)) {
        return parseError(text, "invalid port " + quote(colonPort) + " after host");
      }
    }
    for (unsigned char c : host) {
      if (!validHostByte(c)) return parseError(text, "invalid character " + quote(std::string(1, c)) + " in host name");
    }
    std::string bad;
    if (!validEscapes(host, bad)) return parseError(text, "invalid URL escape " + quote(bad));
    u.host = std::string(host);
  }
  std::string bad;
  if (!validEscapes(rest, bad)) return parseError(text, "invalid URL escape " + quote(bad));
  u.path = std::string(rest);
  return u;
}

// Splits "host:port" or "[host]:port" the way network addresses are written.
Result<HostPort> splitHostPort(const std::string& text) {
  auto fail = [&](const char* why) { return makeError("address " + text + ": " + why); };
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  // Brackets only enclose the whole host: none may follow these positions.
  size_t noOpen = 0, noClose = 0;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // The closing bracket must stand right before the last colon. In "[::1]:22" the bracket is at
    // 4 and the colon at 5, which gives host "::1" and port "22".
    if (close + 1 != colon)
      return fail(close + 1 == text.size() ? "missing port in address" : "unexpected ']' in address");
    host = text.substr(1, close - 1);
    noOpen = 1;
    // The searches below start past the enclosing pair, so they find only stray brackets.
    noClose = close + 1;
  } else {
    host = text.substr(0, colon);
    // An IPv6 address without brackets ends up here, since its last colon cannot be told from a
    // port separator.
    if (contains(host, ":")) return fail("too many colons in address");
  }
  if (text.find('[', noOpen) != std::string::npos) return fail("unexpected '[' in address");
  if (text.find(']', noClose) != std::string::npos) return fail("unexpected ']' in address");
  return HostPort{host, text.substr(colon + 1)};
}

// The host must come without brackets, as splitHostPort returns it; "[::1]" contains a colon and
// would get a second pair.
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out = contains(host, ":") ? "[" + std::string(host) + "]" : std::string(host);
  out += ':';
  out += port;
  return out;
}

std::string joinHostPort(std::string_view host, int port) { return joinHostPort(host, std::to_string(port)); }

std::string URL::portOrDefault() const {
  std::string p = port();
  if (!p.empty()) return p;
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

}  // namespace halvern
