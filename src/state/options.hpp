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

// A command that needs the agent token found none: the caller can offer to
// log in. The text says where a token may come from.
class MissingTokenError : public TextError {
 public:
  using TextError::TextError;
};
// The text where a token comes from the flag or the saved credentials.
inline constexpr const char* kNoSavedToken = "no saved token found; run `halvern login <agent-token>` or pass --token";
Error missingTokenError(std::string text = kNoSavedToken);
// The notice of the state commands (status, list), which go on without one.
inline constexpr const char* kNoTokenNotice = "No token configured. Run `halvern login <agent-token>` or pass --token.";

// The public base domain for a server URL: its host without port and without
// a leading "api.", or the built-in domain when the URL does not parse.
std::string domainFromServer(std::string_view server);
// "<hostname>-<pid>", "unknown-host" when the host name is blank.
std::string defaultClientLabel();

}  // namespace halvern
