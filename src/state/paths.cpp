/*
 * Builds the per-user file paths, each on top of clientDir, which itself rests on configBaseDir.
 * An error in the base directory therefore reaches every caller unchanged. Nothing here touches
 * the disk; code that saves must create the directories.
 */
#include "state/paths.hpp"

#include <cstdlib>

#include "core/files.hpp"

namespace halvern {

namespace {
// Makes an unset variable and an empty one look the same, so both fall through to the next choice.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

Result<std::string> configBaseDir() {
  if (auto appData = env("APPDATA"); !appData.empty()) return appData;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    std::string dir = xdg;
    // A relative value is an error and does not fall back to $HOME, as it would depend on the
    // working directory.
    if (dir[0] != '/') return makeError("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) return makeError("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return joinPath(home, ".config");
}

Result<std::string> clientDir() {
  auto base = configBaseDir();
  if (!base) return base.error();
  return joinPath(*base, "Halvern");
}

Result<std::string> configPath() {
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(*dir, "config.json");
}

Result<std::string> sessionStatePath(const std::string& key) {
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(joinPath(*dir, "sessions"), key + ".json");
}

Result<std::string> privateStatePath() {
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(*dir, "private_state.json");
}

}  // namespace halvern
