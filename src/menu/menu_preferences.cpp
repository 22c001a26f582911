#include "menu/menu_preferences.hpp"

#include <boost/json/object.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "menu/field_validators.hpp"
#include "private/connection_mode.hpp"
#include "state/paths.hpp"

namespace halvern {

namespace {

const std::vector<std::string> kMeterModes = {"auto", "plain", "off"};
const std::vector<std::string> kAccessModes = {"public", "allowlist", "dynamic"};

// Fields of one object: JSON key and member, in the order they are written.
using Fields = std::vector<std::pair<const char*, std::string*>>;

// The result points into p, so p must stay alive and in place for as long as the fields are used.
Fields connectFields(MenuConnectPreferences& p) {
  return {{"listen", &p.Listen},
          {"connection_mode", &p.ConnectionMode},
          {"meter_mode", &p.MeterMode},
          {"config_path", &p.ConfigPath}};
}
Fields httpFields(MenuHTTPPreferences& p) { return {{"local_port", &p.LocalPort}, {"access_mode", &p.AccessMode}}; }
Fields tcpFields(MenuTCPPreferences& p) {
  return {{"local_host", &p.LocalHost}, {"local_port", &p.LocalPort}, {"access_mode", &p.AccessMode}};
}
Fields serveFields(MenuServePreferences& p) {
  return {{"config_path", &p.ConfigPath},
          {"local_host", &p.LocalHost},
          {"local_port", &p.LocalPort},
          {"meter_mode", &p.MeterMode}};
}

std::vector<std::pair<const char*, Fields>> sections(MenuPreferences& p) {
  return {{"connect", connectFields(p.Connect)},
          {"http", httpFields(p.HTTP)},
          {"tcp", tcpFields(p.TCP)},
          {"serve", serveFields(p.Serve)}};
}

}  // namespace

std::string sanitizeChoice(std::string_view value, const std::vector<std::string>& allowed) {
  // The allowed values must be lower case, because only the input is folded: " Direct " matches
  // "direct", and an unlisted word gives an empty string.
  std::string cleaned = toLower(trimSpace(value));
  for (const auto& a : allowed) {
    if (cleaned == a) return cleaned;
  }
  return {};
}

std::string sanitizePortText(std::string_view value) {
  std::string cleaned = trimSpace(value);
  // validatePort tests true on failure, so "70000" becomes empty. Accepted text is kept as typed
  // apart from trimming; "+80" stays "+80".
  return validatePort(cleaned) ? std::string() : cleaned;
}

void sanitizeMenuPreferences(MenuPreferences& p) {
  p.Connect.Listen = trimSpace(p.Connect.Listen);
  std::string mode = toLower(trimSpace(p.Connect.ConnectionMode));
  p.Connect.ConnectionMode = parseConnectionMode(mode) ? mode : std::string();
  p.Connect.MeterMode = sanitizeChoice(p.Connect.MeterMode, kMeterModes);
  p.Connect.ConfigPath = trimSpace(p.Connect.ConfigPath);
  p.HTTP.LocalPort = sanitizePortText(p.HTTP.LocalPort);
  p.HTTP.AccessMode = sanitizeChoice(p.HTTP.AccessMode, kAccessModes);
  p.TCP.LocalHost = trimSpace(p.TCP.LocalHost);
  p.TCP.LocalPort = sanitizePortText(p.TCP.LocalPort);
  p.TCP.AccessMode = sanitizeChoice(p.TCP.AccessMode, kAccessModes);
  p.Serve.ConfigPath = trimSpace(p.Serve.ConfigPath);
  p.Serve.LocalHost = trimSpace(p.Serve.LocalHost);
  p.Serve.LocalPort = sanitizePortText(p.Serve.LocalPort);
  p.Serve.MeterMode = sanitizeChoice(p.Serve.MeterMode, kMeterModes);
}

std::string encodeMenuPreferences(const MenuPreferences& prefs) {
  // The field table holds non-const pointers, so it is built over a copy rather than the caller's
  // const object.
  MenuPreferences copy = prefs;
  json::object root;
  for (auto& [name, fields] : sections(copy)) {
    json::object section;
    for (auto& [key, value] : fields) {
      // Empty values are left out, but their section is still written, if need be as an empty
      // object.
      if (!value->empty()) section[key] = *value;
    }
    root[name] = std::move(section);
  }
  return encodeJSON(root, 2);
}

Result<MenuPreferences> decodeMenuPreferences(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  MenuPreferences prefs;
  JsonFields root(*parsed, "menuPreferences");
  if (root.error()) return root.error();
  for (auto& [name, fields] : sections(prefs)) {
    const json::object* object = root.object();
    if (!object) break;
    auto it = object->find(name);
    // A missing or null section is skipped and its members keep their defaults, so a file lacking
    // some sections still loads.
    if (it == object->end() || it->value().is_null()) continue;
    JsonFields section(it->value(), name);
    for (auto& [key, value] : fields) section.read(key, *value);
    // The error is checked once after all fields of the section; one bad section fails the whole
    // load instead of returning partial preferences.
    if (section.error()) return section.error();
  }
  sanitizeMenuPreferences(prefs);
  return prefs;
}

Result<std::string> menuPreferencesPath() {
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(*dir, "menu_state.json");
}

Result<MenuPreferences> loadMenuPreferences() {
  auto path = menuPreferencesPath();
  if (!path) return path.error();
  auto text = readWholeFile(*path);
  if (!text) {
    // No file yet is the normal first-run state and gives defaults. Other read failures are
    // reported.
    if (isNotFound(text.error())) return MenuPreferences{};
    return text.error();
  }
  return decodeMenuPreferences(*text);
}

Error saveMenuPreferences(const MenuPreferences& prefs) {
  MenuPreferences copy = prefs;
  // Cleaning a copy leaves the caller's values as they were, even though the file may hold
  // different text.
  sanitizeMenuPreferences(copy);
  auto path = menuPreferencesPath();
  if (!path) return path.error();
  // The directory has to exist before the atomic write can place a file in it.
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  return writeFileAtomic(*path, encodeMenuPreferences(copy), FileMode::KeepExisting);
}

Error resetMenuPreferences() {
  auto path = menuPreferencesPath();
  if (!path) return path.error();
  return removeFileIfExists(*path);
}

}  // namespace halvern
