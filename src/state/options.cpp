#include "state/options.hpp"

#include <unistd.h>

#include <climits>

#include "core/strings.hpp"
#include "core/url.hpp"

namespace halvern {

Error missingTokenError(std::string text) { return Error(std::make_shared<MissingTokenError>(std::move(text))); }

Result<ResolvedOptions> resolveOptions(const Options& flags) {
  auto saved = loadConfig();
  if (!saved) return saved.error();
  ResolvedOptions out;
  out.saved = *saved;
  if (!flags.Server.empty()) {
    std::string server = flags.Server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    out.effective.Server = server;
  } else {
    out.effective.Server = saved->Server;
  }
  // Also catches a flag made only of slashes, which the trimming above leaves empty.
  if (out.effective.Server.empty()) out.effective.Server = defaultServerURL();
  out.effective.Token = !flags.Token.empty() ? flags.Token : saved->Token;
  return out;
}

std::string domainFromServer(std::string_view server) {
  auto url = parseURL(server);
  if (!url) return builtinPublicDomain();
  std::string host = url->hostname();
  // "api.example.com" gives "example.com"; "myapi.example.com" stays whole.
  if (host.size() >= 4 && startsWith(host, "api.")) return host.substr(4);
  return host;
}

std::string defaultClientLabel() {
  // The extra zeroed byte leaves room for the terminator of a name of maximum length.
  char name[HOST_NAME_MAX + 1] = {};
  std::string host;
  if (::gethostname(name, sizeof name) == 0) host = name;
  if (trimSpace(host).empty()) host = "unknown-host";
  return host + "-" + std::to_string(::getpid());
}

}  // namespace halvern
