#include "state/connect_status.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/files.hpp"
#include "core/json.hpp"
#include "state/paths.hpp"

namespace halvern {

namespace {

constexpr const char* kPrefix = "connect-";
constexpr const char* kSuffix = ".json";

Result<std::string> statusDir() {
  auto dir = clientDir();
  if (!dir) return dir.error();
  return joinPath(*dir, "status");
}

std::string textOf(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool running(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

Result<std::string> connectStatusPath(int pid) {
  auto dir = statusDir();
  if (!dir) return dir.error();
  return joinPath(*dir, kPrefix + std::to_string(pid) + kSuffix);
}

std::string encodeConnectStatus(const ConnectStatus& status) {
  json::array connections;
  for (const auto& c : status.Connections) {
    connections.push_back(json::object{{"id", c.ID}, {"path", c.Path}, {"reason", c.Reason}});
  }
  json::object o{{"pid", status.PID},       {"updated_at", status.UpdatedAt},
                 {"target", status.Target}, {"listen", status.Listen},
                 {"mode", status.Mode},     {"connections", std::move(connections)}};
  return encodeJSON(o, 2);
}

Result<ConnectStatus> decodeConnectStatus(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return makeError("connect status is not an object");
  const auto& o = parsed->as_object();
  ConnectStatus status;
  if (const auto* pid = o.if_contains("pid"); pid && pid->is_int64()) status.PID = static_cast<int>(pid->as_int64());
  if (const auto* at = o.if_contains("updated_at"); at && at->is_int64()) status.UpdatedAt = at->as_int64();
  status.Target = textOf(o, "target");
  status.Listen = textOf(o, "listen");
  status.Mode = textOf(o, "mode");
  if (const auto* list = o.if_contains("connections"); list && list->is_array()) {
    for (const auto& item : list->as_array()) {
      if (!item.is_object()) continue;
      const auto& c = item.as_object();
      status.Connections.push_back({textOf(c, "id"), textOf(c, "path"), textOf(c, "reason")});
    }
  }
  return status;
}

Error saveConnectStatus(const ConnectStatus& status) {
  auto path = connectStatusPath(status.PID);
  if (!path) return path.error();
  if (auto err = makeDirectories(parentDirectory(*path))) return err;
  return writeFileAtomic(*path, encodeConnectStatus(status), FileMode::OwnerOnly);
}

void removeConnectStatus(int pid) {
  auto path = connectStatusPath(pid);
  std::error_code ignored;
  if (path) std::filesystem::remove(*path, ignored);
}

std::vector<ConnectStatus> liveConnectStatuses() {
  std::vector<ConnectStatus> out;
  auto dir = statusDir();
  if (!dir) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0 || name.size() <= std::string(kSuffix).size() ||
        name.compare(name.size() - std::string(kSuffix).size(), std::string::npos, kSuffix) != 0) {
      continue;
    }
    auto text = readWholeFile(entry.path().string());
    if (!text) continue;
    auto status = decodeConnectStatus(*text);
    if (!status || !running(status->PID)) continue;
    out.push_back(std::move(*status));
  }
  std::sort(out.begin(), out.end(), [](const ConnectStatus& a, const ConnectStatus& b) { return a.PID < b.PID; });
  return out;
}

}  // namespace halvern
