/*
 * Compares the service's configured credentials with those of a new login and chooses the error or
 * warning the user sees. Platform work goes through replaceable hooks; with the default ones
 * discovery reports an unsupported target, so a sync is refused and no warning appears. Inspection
 * comes first, because validation and warning work on the target it returns.
 */
#include "login/native_service.hpp"

#include "cli/console.hpp"
#include "core/strings.hpp"
#include "login/yaml_credentials.hpp"

namespace halvern {

// Returns a reference to one static function, so assigning to the result replaces the hook for
// later callers. Nothing here locks it, and logins call it from the pool: replace it before they
// run.
std::function<DiscoveredTarget()>& discoverNativeServiceCredentialTarget() {
  static std::function<DiscoveredTarget()> hook = [] { return DiscoveredTarget{}; };
  return hook;
}

std::function<Error(const std::string&)>& restartNativeService() {
  static std::function<Error(const std::string&)> hook = [](const std::string&) {
    return makeError("Windows service restart is only available on Windows");
  };
  return hook;
}

std::function<Error(const std::string&, const std::string&, const std::string&)>& updateAppConfigCredentials() {
  static std::function<Error(const std::string&, const std::string&, const std::string&)> hook =
      &updateAppConfigCredentialsInFile;
  return hook;
}

std::string normalizeCredentialServer(std::string_view server) {
  std::string s = trimSpace(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Both sides are normalized, so a trailing "/" or outer white space alone is no difference.
bool appConfigCredentialsMatch(const std::string& server, const std::string& token, const AppConfig& config) {
  return normalizeCredentialServer(config.Server) == normalizeCredentialServer(server) &&
         trimSpace(config.Token) == trimSpace(token);
}

CredentialInspection inspectNativeServiceCredentials(const std::string& server, const std::string& token) {
  CredentialInspection out;
  auto discovered = discoverNativeServiceCredentialTarget()();
  out.target = discovered.target;
  if (discovered.err) {
    out.err = discovered.err;
    return out;
  }
  const auto& t = out.target;
  // Without a file to load, different stays false with no error, so false does not prove that the
  // credentials match.
  if (t.Supported && t.Installed && !t.ConfigPath.empty()) {
    auto loaded = loadAppConfig(t.ConfigPath);
    if (!loaded) {
      out.err = loaded.error();
      return out;
    }
    out.different = !appConfigCredentialsMatch(server, token, loaded->config);
  }
  return out;
}

Error validateNativeServiceSyncTarget(const NativeServiceCredentialTarget& t) {
  if (!t.Supported) return makeError("Windows service credential synchronization is only available on Windows");
  if (!t.Installed) return makeError("the Halvern Windows service is not installed");
  if (!t.ConfigIssue.empty()) return makeError(t.ConfigIssue);
  if (t.ConfigPath.empty())
    return makeError("the installed Halvern service does not specify a YAML configuration file");
  // A relative path would be resolved against the working directory of the login process, which
  // need not be the service's.
  if (!startsWith(t.ConfigPath, "/")) {
    return makeError("the installed Halvern service uses a relative configuration path " + quote(t.ConfigPath) +
                     "; reinstall it with an absolute --config path");
  }
  return {};
}

// Prints one warning at most; a configuration issue takes precedence over an inspection error, and
// that over a difference.
void warnAboutNativeServiceCredentials(const NativeServiceCredentialTarget& t, bool different,
                                       const Error& inspectionErr) {
  if (!t.Supported) return;
  const Palette& c = colors();
  auto warn = [&](const std::string& text) { writeErr(coloredLine(c.warn, text)); };
  // With no installed service the error comes from discovery, since inspection loads the file only
  // for an installed one.
  if (inspectionErr && !t.Installed) {
    warn("warning: saved login credentials, but could not inspect the Halvern Windows service: " +
         inspectionErr.message());
    return;
  }
  if (!t.Installed) return;
  if (!t.ConfigIssue.empty()) {
    warn("warning: " + t.ConfigIssue);
  } else if (inspectionErr) {
    warn("warning: saved login credentials, but could not inspect Windows service configuration " + t.ConfigPath +
         ": " + inspectionErr.message());
  } else if (different) {
    warn("warning: Windows service configuration " + t.ConfigPath +
         " still has different credentials; rerun login with --sync-service-config");
  }
}

}  // namespace halvern
