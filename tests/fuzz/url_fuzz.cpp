// Fuzzes URL parsing and host:port splitting. Any input must parse or fail
// cleanly, and:
// - a parsed URL written out parses again to the same text and parts;
// - an address that splits, joined again from its parts, splits the same way;
// - a host (anything without brackets) joined with a port splits back into
//   exactly that host and port.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/url.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace halvern;

using fuzz::check;

// A decimal port as joinHostPort writes it: no sign, no leading zero.
bool canonicalPort(const std::string& port, int& value) {
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
  value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

void checkURL(const std::string& text) {
  auto url = parseURL(text);
  if (!url) return;
  (void)url->hostname();
  (void)url->port();
  std::string written = url->toString();
  auto again = parseURL(written);
  check(again.ok(), "a written URL parses again");
  check(again->toString() == written, "a written URL reads back to the same text");
  // An empty userinfo is not kept apart from none: "//@/x" is written "///x",
  // which reads as a path. Only that spelling may change its parts.
  bool emptyAuthority = url->scheme.empty() && url->hasAuthority && url->host.empty() && url->userinfo.empty();
  if (emptyAuthority) return;
  check(again->host == url->host && again->path == url->path && again->rawQuery == url->rawQuery &&
            again->fragment == url->fragment && again->scheme == url->scheme,
        "a written URL keeps its parts");
}

void checkAddress(const std::string& text) {
  auto parts = splitHostPort(text);
  if (!parts) return;
  int port = 0;
  if (!canonicalPort(parts->port, port)) return;
  auto again = splitHostPort(joinHostPort(parts->host, port));
  check(again.ok(), "a joined address splits again");
  check(again->host == parts->host && again->port == parts->port, "a joined address keeps host and port");
}

void checkJoin(const std::string& host, int port) {
  if (host.find_first_of("[]") != std::string::npos) return;
  auto parts = splitHostPort(joinHostPort(host, port));
  check(parts.ok(), "a joined host and port split");
  check(parts->host == host && parts->port == std::to_string(port), "a joined host and port split back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  checkURL(text);
  checkAddress(text);
  if (size >= 2) checkJoin(text.substr(2), data[0] << 8 | data[1]);
  return 0;
}
