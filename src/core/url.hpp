#pragma once
// URL parsing with the usual lenient rules: a scheme is optional, an
// authority follows "//", and only malformed input (control characters, a bad
// percent escape, an unclosed IPv6 bracket, a bad port, a colon in a first
// relative segment) fails to parse.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace halvern {

struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // for "scheme:opaque" forms
  std::string userinfo;  // raw, without "@"
  bool hasAuthority = false;
  std::string host;  // host[:port], brackets kept for IPv6 literals
  std::string path;  // raw (escaped) path
  std::string rawQuery;
  bool forceQuery = false;
  std::string fragment;  // raw
  bool hasFragment = false;

  std::string hostname() const;  // without port and brackets
  std::string port() const;      // empty when none
  // The port, or the scheme's default: "443" for https and wss, else "80".
  std::string portOrDefault() const;
  std::string toString() const;
};

// Errors read: parse "<url>": <reason>.
Result<URL> parseURL(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" the way network addresses are written;
// errors read "address <text>: <reason>".
Result<HostPort> splitHostPort(const std::string& text);
// host ":" port, the host in brackets when it contains ":" ("[::1]:22").
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);

}  // namespace halvern
