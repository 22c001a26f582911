#include "cli/json_output.hpp"

#include "cli/console.hpp"
#include "core/json.hpp"

namespace halvern {

void addJsonFlag(FlagSet& flags, bool* target) { flags.boolFlag(kJsonFlag, target, false, kJsonFlagHelp); }

void writeJsonDocument(const json::object& members) {
  json::object doc;
  doc["schema"] = kJsonSchemaVersion;
  for (const auto& [key, value] : members) doc[key] = value;
  writeOut(encodeJSON(doc, 2) + "\n");
}

Error writeJsonError(Error err) {
  json::object members;
  members["error"] = err.message();
  writeJsonDocument(members);
  return err;
}

}  // namespace halvern
