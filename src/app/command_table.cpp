/*
 * Maps each command word to the operation that runs it and to the options it takes. One static map
 * answers everything: findCommand hands out a pointer into it, the three option queries read a
 * flag of the same entry, and commandNames lists its keys. An unknown word gives nullptr or false,
 * not an error.
 */
#include "app/command_table.hpp"

#include <map>

#include "doctor/doctor_command.hpp"
#include "login/login_command.hpp"
#include "private/connect_runtime.hpp"
#include "private/serve_command.hpp"
#include "private/services_command.hpp"
#include "tunnel/tunnel_commands.hpp"
#include "tunnel/tunnel_state_command.hpp"
#include "version/update.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace {

// The lambda keeps only the pointer, so message must outlive it, as a string literal does. The
// coroutine reads it through the closure, so the CommandFn must live until its awaitable has
// finished.
CommandFn failWith(const char* message) {
  return [message](CommandEnv&, CommandArgs) -> asio::awaitable<Error> { co_return makeError(message); };
}

struct Command {
  CommandFn run;
  // Takes --json: one JSON document instead of the human form.
  bool jsonOutput = false;
  // Takes --metrics: serves its metrics while it runs.
  bool metricsEndpoint = false;
  // Takes --log-format: its log lines as text or JSON.
  bool logFormat = false;
};

// Built on first use and not changed afterwards, so pointers into it stay valid. Entries are
// positional: {cmdServe, false, true, true} takes no --json, but --metrics and --log-format.
const std::map<std::string, Command, std::less<>>& table() {
  static const std::map<std::string, Command, std::less<>> commands = {
      {"service",
       {failWith("native service management is only available on Windows in this build; use launchd on "
                 "macOS or systemd on Linux")}},
      {"doctor", {cmdDoctor, true}},
      {"login", {cmdLogin}},
      {"logout", {cmdLogout}},
      {"status", {cmdStatus, true}},
      {"list", {cmdList, true}},
      {"rm", {cmdRemove}},
      {"services", {cmdServices, true}},
      {"serve", {cmdServe, false, true, true}},
      {"connect", {cmdConnect, false, true, true}},
      {"version", {cmdVersion, true}},
      {"update", {cmdUpdate}},
      {"_update-apply", {failWith("_update-apply is only used by the Windows updater")}},
      {"http", {cmdHTTP, false, true, true}},
      {"tcp", {cmdTCP, false, true, true}},
  };
  return commands;
}

}  // namespace

const CommandFn* findCommand(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : &it->second.run;
}

bool commandHasMetricsEndpoint(std::string_view name) {
  auto it = table().find(name);
  return it != table().end() && it->second.metricsEndpoint;
}

bool commandHasLogFormat(std::string_view name) {
  auto it = table().find(name);
  return it != table().end() && it->second.logFormat;
}

bool commandHasJsonOutput(std::string_view name) {
  auto it = table().find(name);
  return it != table().end() && it->second.jsonOutput;
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  // The map's order is byte order, so "_update-apply" comes before "connect".
  for (const auto& [name, fn] : table()) names.push_back(name);
  return names;
}

}  // namespace halvern
