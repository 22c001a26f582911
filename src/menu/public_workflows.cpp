// The HTTP and TCP tunnel workflows: the settings of `http` and `tcp`, then
// the command itself on the normal terminal.
#include "core/strings.hpp"
#include "core/url.hpp"
#include "menu/field_validators.hpp"
#include "menu/menu_widgets.hpp"
#include "menu/menu_workflows.hpp"

namespace halvern {

namespace {

// The first string of a choice is the value that travels on: it goes after --access, is stored as
// the remembered mode, and "allowlist" is compared literally in promptAllowlist. Changing one of
// these keys means changing those uses too.
const std::vector<MenuItem>& accessChoices() {
  static const std::vector<MenuItem> choices = {
      {"public", "Public", "Allow connections from any source", "", false},
      {"allowlist", "Allowlist", "Allow only specified IP addresses or ranges", "", false},
      {"dynamic", "Dynamic lock", "Lock to the first connecting IP", "", false},
  };
  return choices;
}

// The mode used last time is offered first; with none remembered, "public" is.
Result<std::string> promptAccess(TerminalUI& ui, const std::string& title, const std::string& remembered) {
  return promptChoice(ui, title, "Choose who may use the public tunnel.", firstNonEmpty(remembered, "public"),
                      accessChoices());
}

// "--access MODE", then "--subdomain NAME" when given, then "--allow" per entry.
void appendAccessArgs(CommandArgs& args, const std::string& access, const std::string& subdomain,
                      const std::vector<std::string>& allowlist) {
  // With access "public", a blank subdomain and no entries, only "--access public" is added.
  args.insert(args.end(), {"--access", access});
  if (!subdomain.empty()) args.insert(args.end(), {"--subdomain", subdomain});
  for (const auto& entry : allowlist) args.insert(args.end(), {"--allow", entry});
}

}  // namespace

// Depends on the access mode, so it must be asked after promptAccess.
Result<std::vector<std::string>> promptAllowlist(TerminalUI& ui, const std::string& access) {
  // Other modes skip the prompt and give an empty list, which later adds no --allow arguments.
  if (access != "allowlist") return std::vector<std::string>{};
  auto text = promptText(ui, "Allowed sources", "IP addresses or CIDR ranges, separated by commas", "", Masked::No,
                         Optional::No, validateAllowlistText);
  if (!text) return text.error();
  return splitAllowlist(*text);
}

// Asks everything first, then updates the preferences, then runs the command. An error from any
// prompt returns at once, before a preference has changed.
Error workflowHTTP(TerminalUI& ui) {
  const std::string title = "HTTP tunnel";
  if (auto err = ensureLogin(ui)) return err;
  auto endpoint = promptText(ui, title, "Local port or URL", firstNonEmpty(ui.prefs.HTTP.LocalPort, "3000"), Masked::No,
                             Optional::No, validateHTTPEndpoint);
  if (!endpoint) return endpoint.error();
  auto subdomain = promptText(ui, title, "Public subdomain (blank creates a random name)", "", Masked::No,
                              Optional::Yes, validateSubdomain);
  if (!subdomain) return subdomain.error();
  auto access = promptAccess(ui, title, ui.prefs.HTTP.AccessMode);
  if (!access) return access.error();
  auto allowlist = promptAllowlist(ui, *access);
  if (!allowlist) return allowlist.error();
  auto yes = confirm(
      ui, "Start HTTP tunnel",
      {"Local: " + *endpoint, "Subdomain: " + (subdomain->empty() ? "random" : *subdomain), "Access: " + *access},
      "Start tunnel", YesFirst::Yes);
  if (!yes) return yes.error();
  // Declining is not a failure: the empty Error is returned, nothing is remembered and no command
  // runs.
  if (!*yes) return {};

  // validatePort returns an Error, so a false result means the text is a valid port. A URL is also
  // accepted as endpoint, but it is not stored in LocalPort, so the earlier port stays the
  // default.
  if (!validatePort(*endpoint)) ui.prefs.HTTP.LocalPort = *endpoint;
  ui.prefs.HTTP.AccessMode = *access;
  // Done before the command starts, so the choices are kept even when the tunnel then fails. The
  // subdomain and the allowlist are not among them and are asked afresh each time.
  remember(ui);

  CommandArgs args = {*endpoint};
  appendAccessArgs(args, *access, *subdomain, *allowlist);
  return runMenuCommand(ui, title, "http", std::move(args), ExitOnSuccess::Yes);
}

// Follows the order of workflowHTTP, but host and port are separate prompts because the command
// takes them as separate arguments.
Error workflowTCP(TerminalUI& ui) {
  const std::string title = "TCP tunnel";
  if (auto err = ensureLogin(ui)) return err;
  auto host = promptText(ui, title, "Local host", firstNonEmpty(ui.prefs.TCP.LocalHost, "127.0.0.1"), Masked::No,
                         Optional::No, validateHost);
  if (!host) return host.error();
  auto port = promptText(ui, title, "Local port", firstNonEmpty(ui.prefs.TCP.LocalPort, "22"), Masked::No, Optional::No,
                         validatePort);
  if (!port) return port.error();
  auto subdomain = promptText(ui, title, "Public subdomain (blank lets the server choose)", "", Masked::No,
                              Optional::Yes, validateSubdomain);
  if (!subdomain) return subdomain.error();
  auto access = promptAccess(ui, title, ui.prefs.TCP.AccessMode);
  if (!access) return access.error();
  auto allowlist = promptAllowlist(ui, *access);
  if (!allowlist) return allowlist.error();
  // std::stoi throws on text that is not a number, so this line relies on validatePort having
  // accepted the port above.
  auto yes = confirm(ui, "Start TCP tunnel", {"Local: " + joinHostPort(*host, std::stoi(*port)), "Access: " + *access},
                     "Start tunnel", YesFirst::Yes);
  if (!yes) return yes.error();
  if (!*yes) return {};

  // Unlike the HTTP endpoint, both values were validated as exactly what these fields hold, so
  // they are stored without a further check.
  ui.prefs.TCP.LocalHost = *host;
  ui.prefs.TCP.LocalPort = *port;
  ui.prefs.TCP.AccessMode = *access;
  remember(ui);

  CommandArgs args = {*port, "--local-host", *host};
  appendAccessArgs(args, *access, *subdomain, *allowlist);
  return runMenuCommand(ui, title, "tcp", std::move(args), ExitOnSuccess::Yes);
}

}  // namespace halvern
