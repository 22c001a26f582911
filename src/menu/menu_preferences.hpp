#pragma once
// The menu's remembered answers ("menu defaults"), kept in menu_state.json
// beside the saved credentials. Empty strings mean nothing is remembered.
#include <string>
#include <vector>

#include "core/result.hpp"

namespace halvern {

struct MenuConnectPreferences {
  std::string Listen;
  std::string ConnectionMode;
  std::string MeterMode;
  std::string ConfigPath;
};

struct MenuHTTPPreferences {
  std::string LocalPort;
  std::string AccessMode;
};

struct MenuTCPPreferences {
  std::string LocalHost;
  std::string LocalPort;
  std::string AccessMode;
};

struct MenuServePreferences {
  std::string ConfigPath;
  std::string LocalHost;
  std::string LocalPort;
  std::string MeterMode;
};

struct MenuPreferences {
  MenuConnectPreferences Connect;
  MenuHTTPPreferences HTTP;
  MenuTCPPreferences TCP;
  MenuServePreferences Serve;
};

Result<std::string> menuPreferencesPath();
// No file gives empty values; a broken file is an error and stays as it is.
Result<MenuPreferences> loadMenuPreferences();
// Writes a cleaned copy, replacing the file atomically.
Error saveMenuPreferences(const MenuPreferences& prefs);
// Deletes the file; a missing file is no error.
Error resetMenuPreferences();

void sanitizeMenuPreferences(MenuPreferences& prefs);
// Trimmed and lower-cased; empty unless one of `allowed`.
std::string sanitizeChoice(std::string_view value, const std::vector<std::string>& allowed);
// Trimmed; empty unless a port from 1 to 65535.
std::string sanitizePortText(std::string_view value);

// The JSON text of the file, and its reading (exposed for tests).
std::string encodeMenuPreferences(const MenuPreferences& prefs);
Result<MenuPreferences> decodeMenuPreferences(std::string_view text);

}  // namespace halvern
