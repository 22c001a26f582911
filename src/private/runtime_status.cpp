/*
 * Turns a status snapshot into JSON and writes it to a path chosen from the configuration path.
 * Saving resolves the path, creates its directory and then replaces the file, stopping at the
 * first error.
 */
#include "private/runtime_status.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/json.hpp"
#include "state/paths.hpp"

namespace halvern {

Result<std::string> privateRuntimeStatusPath(const std::string& configPath) {
  if (!configPath.empty()) {
    // Made absolute first so that a bare file name also has a real parent directory.
    // "/srv/app/my.yaml" gives "/srv/app/halvern.status.json".
    auto abs = absolutePath(configPath);
    if (!abs) return abs.error();
    return joinPath(parentDirectory(*abs), "halvern.status.json");
  }
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(joinPath(*dir, "status"), "private-serve.json");
}

std::string encodePrivateRuntimeStatus(const PrivateRuntimeStatus& status) {
  // A copy is sorted, leaving the caller's order alone and keeping the output the same however the
  // IDs were collected. The count below is written as given, not taken from this list.
  std::vector<std::string> ids = status.ServiceIDs;
  std::sort(ids.begin(), ids.end());
  json::object o{
      {"updated_at", status.UpdatedAt},
      {"pid", status.PID},
      {"mode", status.Mode},
      {"state", status.State},
      {"machine_id", status.MachineID},
      {"machine_name", status.MachineName},
      {"service_ids", json::array(ids.begin(), ids.end())},
      {"service_count", status.ServiceCount},
      {"active_direct", status.ActiveDirect},
      {"active_relay", status.ActiveRelay},
      {"active_connections", status.ActiveConnections},
      {"sent_total", status.SentTotal},
      {"recv_total", status.RecvTotal},
      {"send_rate", status.SendRate},
      {"recv_rate", status.RecvRate},
      {"client_version", status.ClientVersion},
      {"config_path", status.ConfigPath},
  };
  return encodeJSON(o, 2);
}

Error savePrivateRuntimeStatus(const std::string& configPath, const PrivateRuntimeStatus& status) {
  auto path = privateRuntimeStatusPath(configPath);
  if (!path) return path.error();
  // The directory must exist before the atomic write can place a file in it.
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  return writeFileAtomic(*path, encodePrivateRuntimeStatus(status), FileMode::OwnerOnly);
}

}  // namespace halvern
