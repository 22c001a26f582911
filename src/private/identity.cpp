#include "private/identity.hpp"

#include <unistd.h>

#include <climits>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/port.hpp"
#include "core/strings.hpp"
#include "state/private_state.hpp"

namespace halvern {

namespace {

bool slugCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Lower case, every code point outside [a-z0-9-_.] replaced by "-", then
// "-", "_" and "." trimmed from both ends.
std::string normalizedServiceName(std::string_view name) {
  // For example " My DB! " is trimmed to "My DB!", mapped to "my-db-" and returned as "my-db". A
  // name with no usable characters gives an empty string, which the caller must handle.
  std::string trimmed = trimSpace(name);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    char32_t cp = 0;
    size_t length = utf8SequenceLength(trimmed, i, cp);
    // A zero length still advances one byte, so the loop ends on malformed text too; that byte
    // becomes "-".
    i += length == 0 ? 1 : length;
    char c = '-';
    if (length == 1) {
      c = static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (cp == 0x212A) {
      c = 'k';  // KELVIN SIGN lower-cases to an ASCII k
    } else if (cp == 0x0130) {
      c = 'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to i
    }
    out += slugCharacter(c) ? c : '-';
  }
  size_t begin = out.find_first_not_of("-_.");
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of("-_.");
  return out.substr(begin, end - begin + 1);
}

}  // namespace

std::string sha256Text(std::string_view text) { return sha256Hex(text); }

Result<std::string> randomHexID(std::string_view prefix, size_t byteCount) {
  return std::string(prefix) + "-" + hexEncode(randomBytes(byteCount));
}

std::string serviceIDFor(std::string_view machineID, std::string_view name, int port) {
  std::string normalized = normalizedServiceName(name);
  if (normalized.empty()) normalized = "tcp-" + std::to_string(port);
  std::string hashed(machineID);
  // The zero bytes mark where each field ends, so "ab" + "c" and "a" + "bc" hash differently.
  hashed += '\0';
  hashed += normalized;
  hashed += '\0';
  hashed += std::to_string(port);
  return "svc-" + sha256Text(hashed).substr(0, 16);
}

Result<std::string> resolveMachineID(const AppConfig& config) {
  if (std::string configured = trimSpace(config.Machine.ID); !configured.empty()) return configured;
  auto state = loadPrivateState();
  // A failed load ends here, before a new ID could be saved over the stored state.
  if (!state) return state.error();
  if (!trimSpace(state->MachineID).empty()) return state->MachineID;
  auto id = randomHexID("m", 10);
  if (!id) return id.error();
  // The whole state is copied so that saving the ID keeps its other fields. A failed save is an
  // error, since an ID that was not stored would differ on the next run.
  PrivateState updated = *state;
  updated.MachineID = *id;
  if (auto err = savePrivateState(updated)) return err;
  return *id;
}

std::string defaultMachineName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, so even a cut-off name stays terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown-host";
  std::string host = trimSpace(name);
  return host.empty() ? "unknown-host" : host;
}

std::string resolveMachineName(const AppConfig& config) {
  std::string configured = trimSpace(config.Machine.Name);
  return configured.empty() ? defaultMachineName() : configured;
}

ServiceTable normalizeServiceEntries(std::string_view machineID, const std::vector<PrivateServiceEntry>& declaredList) {
  ServiceTable table;
  for (const auto& declared : declaredList) {
    if (!isValidPort(declared.LocalPort)) continue;
    PrivateServiceEntry entry = declared;
    if (trimSpace(entry.Name).empty()) entry.Name = "tcp-" + std::to_string(entry.LocalPort);
    if (trimSpace(entry.Protocol).empty()) entry.Protocol = "tcp";
    if (trimSpace(entry.LocalHost).empty()) entry.LocalHost = "127.0.0.1";
    std::string id = trimSpace(entry.ID);
    if (id.empty()) id = serviceIDFor(machineID, entry.Name, entry.LocalPort);
    table.insert_or_assign(std::move(id), std::move(entry));
  }
  return table;
}

}  // namespace halvern
