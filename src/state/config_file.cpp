/*
 * Reads, writes and deletes the saved server and token, and supplies the built-in defaults. Each
 * file operation gets its location from configPath first and returns that error if there is none.
 * An empty server is replaced by the default both on load and on save, so neither side passes on a
 * blank one.
 */
#include "state/config_file.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "state/paths.hpp"

namespace halvern {

// The static is built on first call and lives until exit, so callers may keep the reference.
const std::string& defaultServerURL() {
  static const std::string url = HALVERN_DEFAULT_SERVER;
  return url;
}

const std::string& builtinPublicDomain() {
  static const std::string domain = HALVERN_PUBLIC_BASE_DOMAIN;
  return domain;
}

Result<Config> loadConfig() {
  auto path = configPath();
  if (!path) return path.error();
  auto data = readWholeFile(*path);
  if (!data) {
    if (isNotFound(data.error())) return Config{defaultServerURL(), ""};
    return data.error();
  }
  auto parsed = parseJSON(*data);
  if (!parsed) return parsed.error();
  Config cfg;
  JsonFields fields(*parsed, "Config");
  fields.read("server", cfg.Server).read("token", cfg.Token);
  if (auto err = fields.error()) return err;
  if (cfg.Server.empty()) cfg.Server = defaultServerURL();
  return cfg;
}

Error saveConfig(const std::string& server, const std::string& token) {
  auto path = configPath();
  if (!path) return path.error();
  json::object obj;
  obj["server"] = server.empty() ? defaultServerURL() : server;
  obj["token"] = token;
  // The first save may find no directory, so it is created before the write.
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  return writeFileAtomic(*path, encodeJSON(obj, 2), FileMode::OwnerOnly);
}

Error deleteConfig() {
  auto path = configPath();
  if (!path) return path.error();
  return removeFileIfExists(*path);
}

}  // namespace halvern
