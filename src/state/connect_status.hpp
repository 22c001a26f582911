#pragma once
// What a running `connect` tells `status`: its target and the path of each
// live connection with the reason it took it, in a file of its own
// (status/connect-<pid>.json under the per-user directory), replaced while
// it runs and removed when it ends. A file whose process is gone is ignored.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace halvern {

struct ConnectStatusConnection {
  std::string ID;
  std::string Path;    // "direct" or "relay"
  std::string Reason;  // a reason code; empty while a direct try runs, or in mode "relay"
};

struct ConnectStatus {
  int PID = 0;
  std::int64_t UpdatedAt = 0;
  std::string Target;  // machine/service
  std::string Listen;
  std::string Mode;
  std::vector<ConnectStatusConnection> Connections;
};

Result<std::string> connectStatusPath(int pid);
std::string encodeConnectStatus(const ConnectStatus& status);
Result<ConnectStatus> decodeConnectStatus(const std::string& text);
// Replaces the file atomically (owner only).
Error saveConnectStatus(const ConnectStatus& status);
void removeConnectStatus(int pid);
// The files of the connect processes still running, by PID.
std::vector<ConnectStatus> liveConnectStatuses();

}  // namespace halvern
