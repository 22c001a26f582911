#pragma once
// The server URL and agent token a command works with, and how they resolve:
// flag, then saved credentials, then the built-in default.
#include <string>

#include "core/result.hpp"
#include "state/config_file.hpp"

namespace halvern {

struct Options {
  std::string Server;
  std::string Token;
};

struct ResolvedOptions {
  Options effective;
  Config saved;  // tells callers whether a token was saved
};

Result<ResolvedOptions> resolveOptions(const Options& flags);

// The public base domain for a server URL: its host without port and without
// a leading "api.", or the built-in domain when the URL does not parse.
std::string domainFromServer(std::string_view server);
// "<hostname>-<pid>", "unknown-host" when the host name is blank.
std::string defaultClientLabel();

}  // namespace halvern
