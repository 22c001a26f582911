/*
 * Keeps one session ID per key in its own file. Callers derive the key with makeSessionFileKey and
 * must pass the same token and parts, in the same order, to find the record again.
 */
#include "state/session_state.hpp"

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "state/paths.hpp"

namespace halvern {

std::string makeSessionFileKey(std::string_view token, const std::vector<std::string>& parts) {
  std::string input = trimSpace(token);
  for (const auto& part : parts) {
    // The separator keeps part boundaries in the hash: without it, "ab","c" and "a","bc" would
    // share one key.
    input += '\0';
    input += trimSpace(part);
  }
  return sha256Hex(input);
}

Result<std::string> loadSessionID(const std::string& key) {
  auto path = sessionStatePath(key);
  if (!path) return path.error();
  auto data = readWholeFile(*path);
  if (!data) {
    if (isNotFound(data.error())) return std::string();
    return data.error();
  }
  auto parsed = parseJSON(*data);
  if (!parsed) return parsed.error();
  std::string id;
  JsonFields fields(*parsed, "sessionState");
  fields.read("session_id", id);
  if (auto err = fields.error()) return err;
  // Trimmed on load as well as on save, so a blank stored ID reads the same as no record.
  return trimSpace(id);
}

Error saveSessionID(const std::string& key, const std::string& sessionID) {
  auto path = sessionStatePath(key);
  if (!path) return path.error();
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  json::object obj;
  obj["session_id"] = trimSpace(sessionID);
  return writeFileAtomic(*path, encodeJSON(obj, 2), FileMode::KeepExisting);
}

Error deleteSessionID(const std::string& key) {
  auto path = sessionStatePath(key);
  if (!path) return path.error();
  return removeFileIfExists(*path);
}

}  // namespace halvern
