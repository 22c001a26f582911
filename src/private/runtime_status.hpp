#pragma once
// The status file of a running hosting runtime: a JSON snapshot written once
// a second for outside tools; the program never reads it back.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace halvern {

struct PrivateRuntimeStatus {
  std::int64_t UpdatedAt = 0;
  int PID = 0;
  std::string Mode = "destination serve";
  std::string State;
  std::string MachineID;
  std::string MachineName;
  std::vector<std::string> ServiceIDs;  // sorted when written
  int ServiceCount = 0;
  int ActiveDirect = 0;
  int ActiveRelay = 0;
  int ActiveConnections = 0;
  std::uint64_t SentTotal = 0;
  std::uint64_t RecvTotal = 0;
  double SendRate = 0;
  double RecvRate = 0;
  std::string ClientVersion;
  std::string ConfigPath;
};

// "halvern.status.json" beside the configuration file, or
// <base>/Halvern/status/private-serve.json without one.
Result<std::string> privateRuntimeStatusPath(const std::string& configPath);
// The JSON text as written (two-space indent, no trailing newline).
std::string encodePrivateRuntimeStatus(const PrivateRuntimeStatus& status);
// Creates the directory and replaces the file atomically (permission 0600).
Error savePrivateRuntimeStatus(const std::string& configPath, const PrivateRuntimeStatus& status);

}  // namespace halvern
