// The private-service workflows: connect to an online service, host the
// services of a configuration file, or host one service made up on the spot.
#include <algorithm>

#include "core/strings.hpp"
#include "core/url.hpp"
#include "menu/field_validators.hpp"
#include "menu/menu_widgets.hpp"
#include "menu/menu_workflows.hpp"
#include "menu/service_chooser.hpp"
#include "private/app_config.hpp"
#include "private/connection_mode.hpp"
#include "private/identity.hpp"
#include "private/serve_services.hpp"
#include "private/services_command.hpp"

namespace halvern {

namespace {

const std::vector<MenuItem>& connectionModeChoices() {
  static const std::vector<MenuItem> choices = {
      {std::string(connectionModeName(ConnectionMode::Auto)), "Automatic", "Try direct, then use relay if needed", "",
       false},
      {std::string(connectionModeName(ConnectionMode::Direct)), "Direct only",
       "Fail if a direct connection is unavailable", "", false},
      {std::string(connectionModeName(ConnectionMode::Relay)), "Relay only", "Always use the Halvern relay", "", false},
  };
  return choices;
}

// Shared by the connect and both hosting workflows; the ID becomes the value of --meter.
const std::vector<MenuItem>& meterChoices() {
  static const std::vector<MenuItem> choices = {
      {"auto", "Automatic", "Live display in interactive terminals", "", false},
      {"plain", "Plain", "Occasional line-based updates", "", false},
      {"off", "Off", "Hide the traffic meter", "", false},
  };
  return choices;
}

Result<std::string> promptMeter(TerminalUI& ui, const std::string& title, const std::string& current) {
  return promptChoice(ui, title, "Choose how live traffic is displayed.", current, meterChoices());
}

// The remembered path, else the one automatic discovery finds.
std::string suggestedConfigPath(const std::string& remembered) {
  // A remembered path is returned without checking that it still exists; the prompt's validator
  // sees it when the user presses Enter. A failed or fruitless search gives an empty field, not an
  // error.
  if (!remembered.empty()) return remembered;
  auto found = findAppConfigPath("");
  return found && found->found ? found->path : std::string();
}

// env and out are references and must stay alive until the coroutine ends, while options is a copy
// held in its frame. On failure out is left untouched.
asio::awaitable<Error> fetchInto(CommandEnv& env, Options options, std::vector<PrivateServiceRecord>& out) {
  auto list = co_await fetchPrivateServices(env, options.Server, options.Token);
  if (!list) co_return list.error();
  out = std::move(*list);
  co_return Error{};
}

}  // namespace

Result<MenuPrivateServices> loadMenuPrivateServices(MenuHost& host, const std::string& configPath) {
  auto loaded = loadAppConfig(configPath);
  if (!loaded) return loaded.error();
  auto options = resolvePrivateOptions(nullptr, loaded->config);
  if (!options) return options.error();
  MenuPrivateServices result{{}, loaded->config};
  Options chosen = *options;
  if (auto err = host.runOnEventLoop([&](CommandEnv& env) { return fetchInto(env, chosen, result.services); }))
    return err;
  if (result.services.empty()) return makeError("no private services are online for this token");
  auto key = [](const PrivateServiceRecord& r) { return toLower(r.MachineName + "/" + r.ServiceName); };
  std::stable_sort(result.services.begin(), result.services.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return result;
}

Error workflowConnect(TerminalUI& ui) {
  const std::string title = "Connect";
  auto configPath =
      promptText(ui, title, "Configuration file (blank uses automatic discovery)",
                 suggestedConfigPath(ui.prefs.Connect.ConfigPath), Masked::No, Optional::Yes, validateOptionalFile);
  if (!configPath) return configPath.error();
  auto loaded = loadMenuPrivateServices(*ui.host, *configPath);
  if (!loaded && errorAs<MissingTokenError>(loaded.error())) {
    auto yes = confirm(ui, "Login required", {loaded.error().message()}, "Log in now", YesFirst::Yes);
    if (!yes) return yes.error();
    if (!*yes) return {};
    if (auto err = workflowLogin(ui)) return err;
    loaded = loadMenuPrivateServices(*ui.host, *configPath);
  }
  if (!loaded) return loaded.error();
  const AppConfig& config = loaded->config;

  auto target = selectPrivateService(ui, title, loaded->services);
  if (!target) return target.error();
  auto listen = promptText(ui, title, "Local listen address",
                           firstNonEmpty(ui.prefs.Connect.Listen, config.Connect.Listen, "127.0.0.1:10000"), Masked::No,
                           Optional::No, validateListenAddress);
  if (!listen) return listen.error();
  auto mode = promptChoice(ui, title, "Choose how Halvern reaches the destination.",
                           firstNonEmpty(ui.prefs.Connect.ConnectionMode, config.Connect.ConnectionMode, "auto"),
                           connectionModeChoices());
  if (!mode) return mode.error();
  auto meter = promptMeter(ui, title, firstNonEmpty(ui.prefs.Connect.MeterMode, config.Defaults.Meter, "auto"));
  if (!meter) return meter.error();
  auto yes = confirm(ui, "Start private connection",
                     {"Target: " + terminalSafe(target->MachineName + "/" + target->ServiceName), "Listen: " + *listen,
                      "Mode: " + *mode},
                     "Start connection", YesFirst::Yes);
  if (!yes) return yes.error();
  if (!*yes) return {};

  ui.prefs.Connect = {*listen, *mode, *meter, *configPath};
  remember(ui);

  CommandArgs args = {target->ServiceID, "--listen", *listen, "--connection-mode", *mode, "--meter", *meter};
  if (!configPath->empty()) args.insert(args.end(), {"--config", *configPath});
  return runMenuCommand(ui, "Private connection", "connect", std::move(args), ExitOnSuccess::Yes);
}

// Unlike connecting, this needs a file, so a blank path is refused. The file is parsed here to
// reject one without services early and to fill the confirmation screen; the command itself is
// given the path.
Error workflowServeConfig(TerminalUI& ui) {
  const std::string title = "Host configured services";
  auto path = promptText(ui, title, "Configuration file", suggestedConfigPath(ui.prefs.Serve.ConfigPath), Masked::No,
                         Optional::No, validateRequiredFile);
  if (!path) return path.error();
  auto loaded = loadAppConfig(*path);
  if (!loaded) return loaded.error();
  if (loaded->config.Services.empty()) return makeError("the selected configuration contains no services");
  // The split supplies the private and public counts below, and an error in it stops the workflow
  // before anything is saved.
  auto split = splitServeServices(loaded->config.Services);
  if (!split) return split.error();
  auto meter = promptMeter(ui, title, firstNonEmpty(ui.prefs.Serve.MeterMode, loaded->config.Defaults.Meter, "auto"));
  if (!meter) return meter.error();
  auto yes =
      confirm(ui, title,
              {"Configuration: " + *path, "Services: " + std::to_string(split->privateServices.size()) + " private, " +
                                              std::to_string(split->publicServices.size()) + " public"},
              "Start hosting", YesFirst::Yes);
  if (!yes) return yes.error();
  if (!*yes) return {};

  // Sets single fields because workflowServeOne keeps its host and port in the same struct;
  // assigning the whole would erase them. MeterMode is shared by both workflows.
  ui.prefs.Serve.ConfigPath = *path;
  ui.prefs.Serve.MeterMode = *meter;
  remember(ui);

  return runMenuCommand(ui, title, "serve", {"--config", *path, "--meter", *meter}, ExitOnSuccess::Yes);
}

// Collects what a configuration entry would otherwise supply and passes it as arguments, without
// reading or writing a configuration file.
Error workflowServeOne(TerminalUI& ui) {
  const std::string title = "Host one service";
  auto host = promptText(ui, title, "Local host", firstNonEmpty(ui.prefs.Serve.LocalHost, "127.0.0.1"), Masked::No,
                         Optional::No, validateHost);
  if (!host) return host.error();
  // There is no built-in port to suggest, so the field is empty until a port has been remembered.
  auto port = promptText(ui, title, "Local port", ui.prefs.Serve.LocalPort, Masked::No, Optional::No, validatePort);
  if (!port) return port.error();
  // Suggests a name made from the port just entered: port 5432 gives "tcp-5432".
  auto service = promptText(ui, title, "Service name", "tcp-" + *port, Masked::No, Optional::No, validateSimpleName);
  if (!service) return service.error();
  auto machine =
      promptText(ui, title, "Machine name", defaultMachineName(), Masked::No, Optional::No, validateSimpleName);
  if (!machine) return machine.error();
  auto machineID = promptText(ui, title, "Machine ID (blank uses the saved or generated ID)", "", Masked::No,
                              Optional::Yes, validateSimpleName);
  if (!machineID) return machineID.error();
  auto meter = promptMeter(ui, title, firstNonEmpty(ui.prefs.Serve.MeterMode, "auto"));
  if (!meter) return meter.error();
  // std::stoi throws on text that is not a number, so this line relies on validatePort having
  // checked the port at its prompt.
  auto yes = confirm(ui, "Host one private service",
                     {"Service: " + *machine + "/" + *service, "Local: " + joinHostPort(*host, std::stoi(*port))},
                     "Start hosting", YesFirst::Yes);
  if (!yes) return yes.error();
  if (!*yes) return {};

  // Host, port and meter are remembered; service name, machine name and machine ID are asked
  // afresh next time. ConfigPath is left alone for workflowServeConfig.
  ui.prefs.Serve.LocalHost = *host;
  ui.prefs.Serve.LocalPort = *port;
  ui.prefs.Serve.MeterMode = *meter;
  remember(ui);

  CommandArgs args = {"--machine-name", *machine, "--service", *service, "--local-host", *host,
                      "--local-port",   *port,    "--meter",   *meter};
  // The option is added only when an ID was typed, so a blank answer is not passed on as an empty
  // ID.
  if (!machineID->empty()) args.insert(args.end(), {"--machine-id", *machineID});
  return runMenuCommand(ui, "Host private service", "serve", std::move(args), ExitOnSuccess::Yes);
}

}  // namespace halvern
