#pragma once
// The background service whose configuration file may hold other
// credentials than a new login: discovering it, comparing, warning, checking
// that a sync is possible. The platform-specific parts are replaceable hooks;
// this Linux build has no service integration.
#include <functional>
#include <string>

#include "core/error.hpp"
#include "private/app_config.hpp"

namespace halvern {

struct NativeServiceCredentialTarget {
  bool Supported = false;
  bool Installed = false;
  bool Running = false;
  std::string ConfigPath;
  std::string ConfigIssue;
};

struct DiscoveredTarget {
  NativeServiceCredentialTarget target;
  Error err;
};

// The three platform hooks, called only through these references.
std::function<DiscoveredTarget()>& discoverNativeServiceCredentialTarget();
std::function<Error(const std::string& configPath)>& restartNativeService();
std::function<Error(const std::string& configPath, const std::string& server, const std::string& token)>&
updateAppConfigCredentials();

struct CredentialInspection {
  NativeServiceCredentialTarget target;
  bool different = false;
  Error err;
};

CredentialInspection inspectNativeServiceCredentials(const std::string& server, const std::string& token);
bool appConfigCredentialsMatch(const std::string& server, const std::string& token, const AppConfig& config);
// White space trimmed, then every trailing "/" removed.
std::string normalizeCredentialServer(std::string_view server);
Error validateNativeServiceSyncTarget(const NativeServiceCredentialTarget& target);
void warnAboutNativeServiceCredentials(const NativeServiceCredentialTarget& target, bool different,
                                       const Error& inspectionErr);

}  // namespace halvern
