#pragma once
// The service configuration file "halvern.yaml": the machine, the services it
// hosts, the defaults of `connect`, and optionally the server and token. It is
// found by an explicit path, beside the executable, or in the client's own
// directory (never in the current directory).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "state/options.hpp"

namespace halvern {

struct MachineConfig {
  std::string ID;
  std::string Name;
};

struct ConnectConfig {
  std::string Listen;
  std::string ConnectionMode;  // "auto", "direct" or "relay"
};

struct PrivateDefaultConfig {
  std::string Meter;  // "auto", "plain" or "off"
  std::vector<std::string> StunServers;
};

// One entry of "services". The fields from Visibility on concern public
// services only.
struct PrivateServiceEntry {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string LocalHost;
  int LocalPort = 0;
  std::string Visibility;
  std::string LocalURL;
  std::string Subdomain;
  std::string Access;
  std::vector<std::string> Allow;
  bool InsecureLocalTLS = false;

  bool operator==(const PrivateServiceEntry&) const = default;
};

struct AppConfig {
  std::string Server;
  std::string Token;
  MachineConfig Machine;
  std::vector<PrivateServiceEntry> Services;
  ConnectConfig Connect;
  PrivateDefaultConfig Defaults;
};

inline constexpr const char* kAppConfigFileName = "halvern.yaml";

// A YAML document that does not fit AppConfig (syntax error or a value of the
// wrong type). loadAppConfig wraps it as "parse PATH: ...".
class YAMLDecodeError : public ErrorValue {
 public:
  explicit YAMLDecodeError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

struct AppConfigLocation {
  std::string path;  // empty when not found
  bool found = false;
  // A searched file's bytes, read from the very descriptor whose owner and
  // mode were checked. A file named explicitly is read by name when loaded.
  std::optional<std::string> text;
};

// The search with the two directories given: executablePath may be empty
// (unknown); baseDir is configBaseDir()'s result. afterCheck, when set, runs
// between a searched file's owner check and its read (tests swap the file there).
Result<AppConfigLocation> findAppConfigPathFrom(const std::string& explicitPath, const std::string& executablePath,
                                                const Result<std::string>& baseDir,
                                                const std::function<void()>& afterCheck = {});
Result<AppConfigLocation> findAppConfigPath(const std::string& explicitPath);

// Decodes the YAML text into an AppConfig (YAMLDecodeError on failure).
Result<AppConfig> decodeAppConfig(std::string_view yaml);

struct LoadedAppConfig {
  std::string path;  // empty when no file was found
  AppConfig config;
};
Result<LoadedAppConfig> loadAppConfig(const std::string& explicitPath);

// Server and token for the private-services commands: flag, then the
// configuration file, then the saved credentials, then the built-in default
// (server only). flags is null when the menu asks.
Result<Options> resolvePrivateOptions(const Options* flags, const AppConfig& config);

// The running executable's path; empty when the system cannot tell.
std::string executablePath();

}  // namespace halvern
