#include "private/runtime_status.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/json.hpp"
#include "state/paths.hpp"

namespace halvern {

Result<std::string> privateRuntimeStatusPath(const std::string& configPath) {
  if (!configPath.empty()) {
    auto abs = absolutePath(configPath);
    if (!abs) return abs.error();
    return joinPath(parentDirectory(*abs), "halvern.status.json");
  }
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(joinPath(*dir, "status"), "private-serve.json");
}

std::string encodePrivateRuntimeStatus(const PrivateRuntimeStatus& status) {
  std::vector<std::string> ids = status.ServiceIDs;
  std::sort(ids.begin(), ids.end());
  json::array idArray;
  for (auto& id : ids) idArray.emplace_back(id);
  json::object o;
  o["updated_at"] = status.UpdatedAt;
  o["pid"] = status.PID;
  o["mode"] = status.Mode;
  o["state"] = status.State;
  o["machine_id"] = status.MachineID;
  o["machine_name"] = status.MachineName;
  o["service_ids"] = std::move(idArray);
  o["service_count"] = status.ServiceCount;
  o["active_direct"] = status.ActiveDirect;
  o["active_relay"] = status.ActiveRelay;
  o["active_connections"] = status.ActiveConnections;
  o["sent_total"] = status.SentTotal;
  o["recv_total"] = status.RecvTotal;
  o["send_rate"] = status.SendRate;
  o["recv_rate"] = status.RecvRate;
  o["client_version"] = status.ClientVersion;
  o["config_path"] = status.ConfigPath;
  return encodeJSON(o, 2);
}

Error savePrivateRuntimeStatus(const std::string& configPath, const PrivateRuntimeStatus& status) {
  auto path = privateRuntimeStatusPath(configPath);
  if (!path) return path.error();
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  return writeFileAtomic(*path, encodePrivateRuntimeStatus(status), FileMode::OwnerOnly);
}

}  // namespace halvern
