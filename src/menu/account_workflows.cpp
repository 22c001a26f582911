// The account and management workflows, and the login check that the
// tunnel workflows share.
#include "core/strings.hpp"
#include "login/login_command.hpp"
#include "login/native_service.hpp"
#include "menu/field_validators.hpp"
#include "menu/menu_widgets.hpp"
#include "menu/menu_workflows.hpp"
#include "state/options.hpp"
#include "tunnel/tunnel_list.hpp"

namespace halvern {

namespace {

// The line that tells about the background service's credentials, if any.
std::string serviceLine(const CredentialInspection& inspection) {
  const auto& t = inspection.target;
  // A service that isn't installed matters here only if the inspection failed; otherwise the empty
  // string tells the caller to add no line.
  if (!t.Installed) {
    return inspection.err ? "Service warning: " + inspection.err.message() : "";
  }
  // The order sets priority: a configuration issue hides an inspection error, and either hides the
  // path. The path line therefore appears only when neither problem was reported.
  if (!t.ConfigIssue.empty()) return "Service warning: " + t.ConfigIssue;
  if (inspection.err) return "Service warning: " + inspection.err.message();
  if (!t.ConfigPath.empty()) return "Windows service config: " + t.ConfigPath;
  return "";
}

// Options comes by value so the coroutine frame holds its own server and token across the await.
// The reply is written through a reference, so out must outlive the awaitable.
asio::awaitable<Error> fetchTunnels(CommandEnv& env, Options options, ListTunnelResponse& out) {
  co_return co_await env.api.requestInto(options.Server, options.Token, "GET", kTunnelsPath, std::nullopt, out);
}

// Server and token as for a command given neither flag.
Result<Options> savedOptions() {
  auto resolved = resolveOptions(Options{});
  if (!resolved) return resolved.error();
  return resolved->effective;
}

}  // namespace

Error ensureLogin(TerminalUI& ui) {
  auto saved = loadConfig();
  if (!saved) return saved.error();
  // A token of nothing but blanks counts as missing and leads to the prompt.
  if (!trimSpace(saved->Token).empty()) return {};
  auto yes = confirm(ui, "Login required", {"This action requires an agent token"}, "Log in now", YesFirst::Yes);
  if (!yes) return yes.error();
  // Declining is not an error, and the caller carries on. A return without error therefore doesn't
  // prove that a token is now saved.
  if (!*yes) return {};
  return workflowLogin(ui);
}

Error workflowLogin(TerminalUI& ui) {
  const std::string title = "Log in";
  auto saved = loadConfig();
  if (!saved) return saved.error();
  // The field starts with the saved server, or with the default URL when none is saved.
  auto server = promptText(ui, title, "API server", firstNonEmpty(saved->Server, defaultServerURL()), Masked::No,
                           Optional::No, validateServerURL);
  if (!server) return server.error();
  // The saved token is not filled in, so it has to be entered again even when only the server
  // changes.
  auto token = promptText(ui, title, "Agent token", "", Masked::Yes, Optional::No, nullptr);
  if (!token) return token.error();

  // The typed values are inspected before anything is saved, so the confirmation can already show
  // the state of the service.
  CredentialInspection inspection = inspectNativeServiceCredentials(*server, *token);
  const auto& target = inspection.target;
  std::vector<std::string> details = {"Server: " + *server, "Token: hidden"};
  if (target.Supported) {
    if (auto line = serviceLine(inspection); !line.empty()) details.push_back(line);
  }
  auto yes = confirm(ui, "Save login", details, "Save credentials", YesFirst::Yes);
  if (!yes) return yes.error();
  if (!*yes) return {};

  bool sync = false;
  // The service file is offered for update only if it was found without issues, the inspection
  // succeeded and its credentials differ from the typed ones. In every other case sync stays false
  // and only the login itself is carried out.
  if (target.Supported && target.Installed && target.ConfigIssue.empty() && !target.ConfigPath.empty() &&
      inspection.different && !inspection.err) {
    auto update = confirm(ui, "Update Windows service credentials",
                          {"Configuration: " + target.ConfigPath, "Both server and token will be updated"},
                          "Update service configuration", YesFirst::Yes);
    if (!update) return update.error();
    sync = *update;
  }

  LoginOutcome outcome;
  // The outcome is captured by reference because runCommand passes back just an Error, while the
  // restart decision below needs the full result.
  auto login = [&]() -> Error {
    outcome = executeLoginCommand(*server, *token, sync, false);
    if (outcome.err || sync) return outcome.err;
    // Without sync the service file was left alone, so the inspection result goes to the warning
    // function. The login still counts as successful.
    warnAboutNativeServiceCredentials(outcome.result.Target, outcome.result.Different, outcome.result.InspectionErr);
    return {};
  };
  if (auto err = runCommand(ui, title, login, ExitOnSuccess::No)) return err;

  // A restart is worth offering only when the file was synced, the service is running and its
  // credentials differed; a stopped service has nothing loaded to replace.
  if (!sync || !outcome.result.Target.Running || !outcome.result.Different) return {};
  auto restart = confirm(ui, "Apply Windows service credentials",
                         {"The service is currently running", "Restart it now to load the updated credentials"},
                         "Restart Windows service", YesFirst::Yes);
  if (!restart) return restart.error();
  if (!*restart) {
    return message(ui, "Restart required",
                   {"The service configuration was updated, but the running service still has the old credentials.",
                    "Restart it later with `halvern service stop` followed by `halvern service start`."});
  }
  std::string configPath = outcome.result.Target.ConfigPath;
  // The path is captured by value, so the action doesn't depend on the lifetime of outcome.
  return runCommand(
      ui, "Restart Windows service",
      [configPath]() -> Error {
        Error err = restartNativeService()(configPath);
        if (!err) return {};
        // The text says that the update itself went through, so a failed restart isn't mistaken
        // for a failed login; the original error is wrapped along with it.
        return wrapWithText(
            "credentials were updated, but the Windows service could not be restarted: " + err.message(), err);
      },
      ExitOnSuccess::No);
}

Error workflowLogout(TerminalUI& ui) {
  auto yes = confirm(ui, "Log out", {"Saved credentials will be removed", "Menu defaults will be kept"},
                     "Remove credentials", YesFirst::No);
  if (!yes) return yes.error();
  if (!*yes) return {};
  return runMenuCommand(ui, "Log out", "logout", {}, ExitOnSuccess::No);
}

Error workflowRemoveTunnel(TerminalUI& ui) {
  auto options = savedOptions();
  if (!options) return options.error();
  if (options->Token.empty()) {
    if (auto err = ensureLogin(ui)) return err;
    options = savedOptions();
    if (!options) return options.error();
  }
  ListTunnelResponse reply;
  Options chosen = *options;
  if (auto err = ui.host->runOnEventLoop([&](CommandEnv& env) { return fetchTunnels(env, chosen, reply); })) return err;

  std::vector<MenuItem> items;
  for (const auto& t : reply.HTTP) {
    items.push_back({t.ID, "HTTP  " + firstNonEmpty(t.URL, t.Subdomain), t.ID, t.LocalURL, false});
  }
  for (const auto& t : reply.TCP) {
    items.push_back({t.ID, "TCP   " + firstNonEmpty(t.Address, t.Subdomain), t.ID, t.LocalHost, false});
  }
  if (items.empty()) return message(ui, "Remove a tunnel", {"There are no active tunnels."});
  auto id = selectItem(ui, "Remove a tunnel", "Type to filter by address or tunnel ID.", items, true);
  if (!id) return id.error();
  auto yes = confirm(ui, "Remove tunnel", {"Tunnel ID: " + *id}, "Remove tunnel", YesFirst::No);
  if (!yes) return yes.error();
  if (!*yes) return {};
  return runMenuCommand(ui, "Remove tunnel", "rm", {*id}, ExitOnSuccess::No);
}

Error workflowRemoveAll(TerminalUI& ui) {
  if (auto err = ensureLogin(ui)) return err;
  // No is the first choice because one answer here affects every tunnel of the token.
  auto yes = confirm(ui, "Remove all tunnels", {"Every active HTTP and TCP tunnel for this token will be removed"},
                     "Remove all tunnels", YesFirst::No);
  if (!yes) return yes.error();
  if (!*yes) return {};
  return runMenuCommand(ui, "Remove all tunnels", "rm", {"--all"}, ExitOnSuccess::No);
}

}  // namespace halvern
