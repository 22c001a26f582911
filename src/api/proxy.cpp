/*
 * Settles on a proxy in two stages: the URL's scheme selects the variable, then a loopback host or
 * a matching NO_PROXY entry overrules it. Host names are compared as text and never looked up, so
 * address and CIDR entries match only URLs that hold a literal address. The environment is read
 * again on each call and nothing is cached.
 */
#include "api/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdlib>

#include "core/strings.hpp"
#include "core/url.hpp"

namespace halvern {

namespace {

// The upper-case name wins; a variable that is set but empty counts as unset, so the other one is
// still tried.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

bool isLoopbackHost(const std::string& host) {
  if (toLower(host) == "localhost" || endsWith(toLower(host), ".localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// One NO_PROXY entry: "*", an IP, a CIDR, or a domain (".example.com" and
// "example.com" both match the domain and its subdomains), each with an
// optional ":port".
bool matchesNoProxy(const std::string& entryText, const std::string& host, const std::string& port) {
  std::string entry = toLower(trimSpace(entryText));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  boost::system::error_code ec;
  if (entry.find('/') != std::string::npos) {
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (addr.is_v4()) {
      // A v6 network does not parse as v4, so an entry of the other family is simply no match.
      auto net = boost::asio::ip::make_network_v4(entry, ec);
      if (ec) return false;
      return (addr.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
    }
    auto net = boost::asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    auto bytes = addr.to_v6().to_bytes();
    auto netBytes = net.network().to_bytes();
    unsigned bits = net.prefix_length();
    // A /20 compares two whole bytes, then takes 4 bits of the third with mask 0xF0, and stops
    // there.
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
      unsigned take = bits >= 8 ? 8 : bits;
      unsigned char mask = static_cast<unsigned char>(0xFF << (8 - take));
      if ((bytes[i] & mask) != (netBytes[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }
  std::string entryHost = entry, entryPort;
  if (auto parsed = parseURL("http://" + entry); parsed && !parsed->port().empty()) {
    entryHost = parsed->hostname();
    entryPort = parsed->port();
  } else if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
    entryHost = entry.substr(1, entry.size() - 2);
  }
  // An entry without a port covers every port.
  if (!entryPort.empty() && entryPort != port) return false;
  std::string h = toLower(host);
  // Addresses are compared as values, so different spellings of one IPv6 address still match.
  auto ip = boost::asio::ip::make_address(entryHost, ec);
  if (!ec) {
    auto hostIP = boost::asio::ip::make_address(h, ec);
    return !ec && hostIP == ip;
  }
  if (!entryHost.empty() && entryHost[0] == '.') entryHost = entryHost.substr(1);
  // The dot put back in front keeps "example.com" from matching "notexample.com".
  return h == entryHost || endsWith(h, "." + entryHost);
}

}  // namespace

std::string proxyForURL(std::string_view urlText) {
  auto url = parseURL(urlText);
  if (!url) return "";
  std::string proxy;
  if (url->scheme == "https" || url->scheme == "wss") {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  } else if (url->scheme == "http" || url->scheme == "ws") {
    proxy = envAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  std::string host = url->hostname();
  if (host.empty() || isLoopbackHost(host)) return "";
  std::string port = url->portOrDefault();
  for (const auto& entry : split(envAny("NO_PROXY", "no_proxy"), ',')) {
    // Entries may be parted by commas, spaces or both; the empty pieces this yields match nothing.
    for (const auto& piece : split(entry, ' ')) {
      if (matchesNoProxy(piece, host, port)) return "";
    }
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace halvern
