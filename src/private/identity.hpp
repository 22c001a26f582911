#pragma once
// Machine and service identities: the stable machine ID kept in the private
// state file, the machine's display name, and service IDs derived from the
// machine, the service name and the port.
#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "private/app_config.hpp"

namespace halvern {

// The configuration's machine ID (trimmed), else the stored one, else a new
// "m-" + 20 hex digits saved to the private state file.
Result<std::string> resolveMachineID(const AppConfig& config);
// The host name, trimmed, or "unknown-host".
std::string defaultMachineName();
// The configured machine name (trimmed) or defaultMachineName().
std::string resolveMachineName(const AppConfig& config);
// prefix + "-" + 2*byteCount lower-case hex digits of secure random bytes.
Result<std::string> randomHexID(std::string_view prefix, size_t byteCount);
// "svc-" + the first 16 hex digits of SHA-256(machineID 0 name 0 port), the
// name normalised to a lower-case slug ("tcp-PORT" when nothing is left).
std::string serviceIDFor(std::string_view machineID, std::string_view name, int port);
// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256Text(std::string_view text);

// Service ID -> service, with defaults filled in; entries with a port outside
// 1..65535 are dropped, a later entry with the same ID replaces the earlier.
using ServiceTable = std::map<std::string, PrivateServiceEntry>;
ServiceTable normalizeServiceEntries(std::string_view machineID, const std::vector<PrivateServiceEntry>& declaredList);

}  // namespace halvern
