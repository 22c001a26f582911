#include "private/services_command.hpp"

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "cli/json_output.hpp"
#include "core/strings.hpp"
#include "private/app_config.hpp"
#include "private/private_command_setup.hpp"
#include "private/services_json.hpp"
#include "version/version_check.hpp"

namespace halvern {

namespace {

// IDs must match exactly, while names go through equalFold. The whole target is tried first, so a
// service whose own name contains a slash can still be found by that name.
bool matchesTarget(const PrivateServiceRecord& r, const std::string& target) {
  if (r.ServiceID == target || r.MachineID == target || equalFold(r.ServiceName, target)) return true;
  // Splits at the first slash only: "box/web/api" means machine "box" and service "web/api". The
  // machine half may be a name or an ID.
  size_t slash = target.find('/');
  if (slash == std::string::npos) return false;
  std::string machine = target.substr(0, slash);
  std::string service = target.substr(slash + 1);
  return (equalFold(r.MachineName, machine) || r.MachineID == machine) && equalFold(r.ServiceName, service);
}

}  // namespace

asio::awaitable<Result<std::vector<PrivateServiceRecord>>> fetchPrivateServices(CommandEnv& env, std::string server,
                                                                                std::string token) {
  PrivateServicesResponse reply;
  if (auto err = co_await env.api.requestInto(std::move(server), std::move(token), "GET", kPrivateServicesPath,
                                              std::nullopt, reply)) {
    co_return err;
  }
  // Only the service list is passed on; the STUN servers and latest version in the reply are
  // dropped here.
  co_return std::move(reply.Services);
}

void printPrivateServices(const std::vector<PrivateServiceRecord>& list) {
  const auto& c = colors();
  title("Halvern Private Services");
  if (list.empty()) {
    writeErr(coloredLine(c.warn, "No private services online."));
    return;
  }
  // Every field was written by another machine of the account.
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& r = list[i];
    writeOut(c.label + std::to_string(i + 1) + "." + c.reset + " " + terminalSafe(r.MachineName + "/" + r.ServiceName) +
             "\n");
    labelValue("Service ID", terminalSafe(r.ServiceID));
    labelValue("Machine ID", terminalSafe(r.MachineID));
    labelValue("Protocol", terminalSafe(r.Protocol));
    labelValue("Client", trimSpace(r.ClientVersion).empty() ? "unknown" : terminalSafe(r.ClientVersion));
    if (!r.DirectCandidates.empty()) {
      std::vector<std::string> parts;
      for (const auto& d : r.DirectCandidates) parts.push_back(d.Host + ":" + std::to_string(d.Port) + "/" + d.Type);
      labelValue("Direct", terminalSafe(join(parts, ", ")));
    }
  }
}

asio::awaitable<Error> cmdServices(CommandEnv& env, CommandArgs args) {
  auto setup = setUpPrivateCommand("services", args);
  if (!setup) co_return setup.error();
  const Options& resolved = setup->options;
  co_await maybeWarnVersion(env, resolved.Server, resolved.Token);
  auto list = co_await fetchPrivateServices(env, resolved.Server, resolved.Token);
  if (!list) co_return privateCommandFailure(*setup, list.error());
  if (setup->asJson) {
    writeJsonDocument(boost::json::object{{"services", privateServicesJSON(*list)}});
    co_return Error{};
  }
  printPrivateServices(*list);
  co_return Error{};
}

Result<PrivateServiceRecord> matchConnectTarget(const std::vector<PrivateServiceRecord>& list,
                                                const std::string& target) {
  // Collects every match instead of stopping at the first, because a second one makes the target
  // ambiguous. A machine ID shared by two services gives two matches, and the user gets both
  // printed with their service IDs.
  std::vector<PrivateServiceRecord> matches;
  for (const auto& r : list) {
    if (matchesTarget(r, target)) matches.push_back(r);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return makeError("private service " + quote(target) + " not found");
  printPrivateServices(matches);
  return makeError("private service " + quote(target) + " is ambiguous; use service_id");
}

asio::awaitable<Result<PrivateServiceRecord>> resolveConnectTarget(CommandEnv& env, std::string server,
                                                                   std::string token, std::vector<std::string> args) {
  auto list = co_await fetchPrivateServices(env, std::move(server), std::move(token));
  if (!list) co_return list.error();
  // Checked before the arguments, so an empty list gives this message rather than "not found", and
  // the prompt never has to offer zero choices.
  if (list->empty()) co_return makeError("no private services are online for this token");
  if (args.empty()) co_return co_await promptServiceSelection(env, std::move(*list));
  co_return matchConnectTarget(*list, args.front());
}

ServiceChooser& terminalServiceChooser() {
  static ServiceChooser chooser;
  return chooser;
}

asio::awaitable<Result<PrivateServiceRecord>> promptServiceSelection(CommandEnv& env,
                                                                     std::vector<PrivateServiceRecord> list,
                                                                     std::FILE* input) {
  if (input == stdin && terminalServiceChooser()) {
    // The full-screen chooser reads the terminal, which blocks: it runs on
    // the worker pool while the loop goes on.
    auto choose = [list, chooser = terminalServiceChooser()]() { return chooser(list); };
    co_return co_await env.pool.run(std::move(choose));
  }
  printPrivateServices(list);
  writeOut("Select service number: ");
  // Reading the terminal blocks: it runs on the worker pool.
  auto read = co_await env.pool.run([input]() -> Result<std::string> {
    std::string text;
    int ch = 0;
    while ((ch = std::fgetc(input)) != EOF) {
      text += static_cast<char>(ch);
      if (ch == '\n') break;
    }
    return text;
  });
  co_return selectServiceByNumber(list, read ? *read : std::string());
}

Result<PrivateServiceRecord> selectServiceByNumber(const std::vector<PrivateServiceRecord>& list,
                                                   std::string_view text) {
  std::string trimmed = trimSpace(text);
  bool negative = false;
  // Takes off at most one sign: "+2" selects 2, "-2" is refused below, and "--2" fails the digit
  // check.
  if (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-')) {
    negative = trimmed[0] == '-';
    trimmed.erase(0, 1);
  }
  if (trimmed.empty() || trimmed.find_first_not_of("0123456789") != std::string::npos) {
    return makeError("invalid service selection");
  }
  size_t n = 0;
  for (char c : trimmed) {
    n = n * 10 + static_cast<size_t>(c - '0');
    // Checking after each digit keeps n within the list size, so a long number cannot overflow.
    // With 3 services, "12" passes at 1 and fails at 12, while "002" still gives 2.
    if (n > list.size()) return makeError("invalid service selection");
  }
  if (negative || n < 1) return makeError("invalid service selection");
  return list[n - 1];
}

}  // namespace halvern
