#include "cli/json_output.hpp"

#include "cli/console.hpp"
#include "core/json.hpp"

namespace halvern {

namespace {

bool jsonRequested(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") return false;
    std::string_view name = arg;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      continue;
    }
    if (name == kJsonFlag) return true;
    bool value = false;
    std::string_view prefix = std::string_view(kJsonFlag);
    if (name.starts_with(prefix) && name.substr(prefix.size()).starts_with("=") &&
        parseBoolText(name.substr(prefix.size() + 1), value) && value) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error parseFlagsWithJson(FlagSet& flags, const std::vector<std::string>& args, bool& asJson) {
  flags.boolFlag(kJsonFlag, &asJson, false, kJsonFlagHelp);
  Error err = flags.parse(args);
  if (err && (asJson || jsonRequested(args))) return writeJsonError(err);
  return err;
}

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
