/*
 * Loads and saves the small per-machine record as JSON. A missing file is a normal first run,
 * while an unreadable or malformed one is an error.
 */
#include "state/private_state.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "state/paths.hpp"

namespace halvern {

Result<PrivateState> loadPrivateState() {
  auto path = privateStatePath();
  if (!path) return path.error();
  auto data = readWholeFile(*path);
  if (!data) {
    if (isNotFound(data.error())) return PrivateState{};
    return data.error();
  }
  auto parsed = parseJSON(*data);
  if (!parsed) return parsed.error();
  PrivateState state;
  JsonFields fields(*parsed, "privateState");
  fields.read("machine_id", state.MachineID)
      .read("last_version_check_at", state.LastVersionCheckAt)
      .read("last_version_check_value", state.LastVersionCheckValue);
  if (auto err = fields.error()) return err;
  return state;
}

// Rewrites the whole file from the given state, so load the record first and change only what is
// needed; a field left at its default overwrites the stored one. Unlike the credentials, this
// record holds no token and does not ask for owner-only mode.
Error savePrivateState(const PrivateState& state) {
  auto path = privateStatePath();
  if (!path) return path.error();
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  json::object obj;
  obj["machine_id"] = state.MachineID;
  obj["last_version_check_at"] = state.LastVersionCheckAt;
  obj["last_version_check_value"] = state.LastVersionCheckValue;
  return writeFileAtomic(*path, encodeJSON(obj, 2), FileMode::KeepExisting);
}

}  // namespace halvern
