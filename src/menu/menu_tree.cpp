#include <unistd.h>

#include "menu/interactive_menu.hpp"
#include "menu/menu_widgets.hpp"
#include "menu/menu_workflows.hpp"

namespace halvern {

namespace {

using Action = std::function<Error(TerminalUI&)>;

// The item's ID ties the two halves together: selectItem returns it and the menu loops search for
// it, so IDs must be unique within one list. "back" is handled by runSubmenu itself and "exit" by
// runHome, before any action is looked up.
struct Entry {
  MenuItem item;
  Action action;  // none for "back" and entries that only inform
};

struct Submenu {
  std::string title;
  std::string subtitle;
  std::vector<Entry> entries;
};

Entry backEntry() { return {{"back", "Back", "", "", false}, nullptr}; }

// An entry that runs one command of the table with no arguments.
Action command(const char* name, const char* title, ExitOnSuccess exit = ExitOnSuccess::No) {
  // The lambda keeps the bare pointers, so name and title must outlive the Action; the callers
  // here pass string literals. runMenuCommand takes the title before the name, the reverse of this
  // function.
  return [name, title, exit](TerminalUI& ui) { return runMenuCommand(ui, title, name, {}, exit); };
}

// The file goes first, so a failed delete leaves the values in memory as they were. ui.prefs must
// then be cleared too, or the next remember() would write the old answers back to disk.
Error resetRemembered(TerminalUI& ui) {
  auto yes = confirm(ui, "Reset menu defaults", {"Credentials and halvern.yaml will not be changed"},
                     "Reset remembered values", YesFirst::No);
  if (!yes) return yes.error();
  if (!*yes) return {};
  if (auto err = resetMenuPreferences()) return err;
  ui.prefs = MenuPreferences{};
  return message(ui, "Menu defaults reset", {"The next form will use YAML or built-in defaults."});
}

Error updateClient(TerminalUI& ui) {
  auto yes = confirm(ui, "Update Halvern", {"Download, verify, and replace the current executable"}, "Install update",
                     YesFirst::No);
  if (!yes) return yes.error();
  if (!*yes) return {};
  // Leaves the menu after a successful update, since the running process is still the executable
  // that was just replaced.
  return command("update", "Update", ExitOnSuccess::Yes)(ui);
}

// Loops until "back", Esc or an error. Esc arrives as errMenuBack and is returned like other
// errors; runHome ignores it, so both ways out lead to the home list.
Error runSubmenu(TerminalUI& ui, const Submenu& menu) {
  std::vector<MenuItem> items;
  for (const auto& e : menu.entries) items.push_back(e.item);
  for (;;) {
    auto chosen = selectItem(ui, menu.title, menu.subtitle, items, false);
    if (!chosen) return chosen.error();
    if (*chosen == "back") return {};
    for (const auto& e : menu.entries) {
      // The action test keeps an empty std::function from being called, which would throw.
      if (e.item.ID != *chosen || !e.action) continue;
      // Workflow errors are reported here and the submenu is shown again. What still comes back,
      // such as errMenuExit, has to go up to end the menu.
      if (auto err = reportWorkflowError(ui, e.action(ui))) return err;
      break;
    }
  }
}

const Submenu& publicMenu() {
  static const Submenu menu{
      "Public tunnels",
      "Expose a local service through Halvern.",
      {
          {{"http", "HTTP tunnel", "Publish a local website or HTTP service", "", false}, workflowHTTP},
          {{"tcp", "TCP tunnel", "Publish SSH, a database, or another TCP service", "", false}, workflowTCP},
          backEntry(),
      }};
  return menu;
}

// "native-note" is disabled, so selectItem will not return it and it needs no action; it is there
// to be read.
const Submenu& hostingMenu() {
  static const Submenu menu{
      "Host services",
      "Use a configuration for public or private services, or create one private service.",
      {
          {{"services", "View online private services", "See services published for this account", "", false},
           command("services", "Online private services")},
          {{"serve-config", "Host services from configuration", "Use services in halvern.yaml", "", false},
           workflowServeConfig},
          {{"serve-one", "Host one service now", "Create a guided one-off service", "", false}, workflowServeOne},
          {{"native-note", "Background service", "Use systemd on Linux or launchd on macOS", "", true}, nullptr},
          backEntry(),
      }};
  return menu;
}

const Submenu& managementMenu() {
  static const Submenu menu{
      "Status and tunnel management",
      "Inspect the client and active public tunnels.",
      {
          {{"status", "Network and account status", "", "", false}, command("status", "Status")},
          {{"list", "List active tunnels", "", "", false}, command("list", "Active tunnels")},
          {{"remove", "Remove one tunnel", "", "", false}, workflowRemoveTunnel},
          {{"remove-all", "Remove all tunnels", "Requires confirmation", "", false}, workflowRemoveAll},
          backEntry(),
      }};
  return menu;
}

const Submenu& accountMenu() {
  static const Submenu menu{"Account",
                            "Credentials are stored in your user configuration directory.",
                            {
                                {{"login", "Log in", "Save an agent token and API server", "", false}, workflowLogin},
                                {{"logout", "Log out", "Remove saved credentials", "", false}, workflowLogout},
                                backEntry(),
                            }};
  return menu;
}

const Submenu& maintenanceMenu() {
  static const Submenu menu{
      "Maintenance",
      "Keep the client current and manage menu defaults.",
      {
          {{"version", "Check version", "", "", false}, command("version", "Version")},
          {{"update", "Update Halvern", "Downloads and verifies the newest client", "", false}, updateClient},
          {{"reset", "Reset remembered menu values", "Credentials and YAML are not changed", "", false},
           resetRemembered},
          {{"help", "Command-line help and legal links", "", "", false},
           [](TerminalUI& ui) {
             return runCommand(
                 ui, "Command-line help",
                 [&ui] {
                   ui.host->printUsage();
                   return Error{};
                 },
                 ExitOnSuccess::No);
           }},
          backEntry(),
      }};
  return menu;
}

const std::vector<Entry>& homeEntries() {
  // Wraps a menu function rather than its result, so a submenu's table is built when it is first
  // opened. The pointer is captured by value because the actions outlive this call.
  auto submenu = [](const Submenu& (*menu)()) { return [menu](TerminalUI& ui) { return runSubmenu(ui, menu()); }; };
  static const std::vector<Entry> entries = {
      {{"connect", "Connect to a private service", "Open a local port to another Halvern machine", "", false},
       workflowConnect},
      {{"public", "Public tunnels", "Expose a local HTTP or TCP service", "", false}, submenu(publicMenu)},
      {{"hosting", "Host services", "Run public or private services from configuration", "", false},
       submenu(hostingMenu)},
      {{"manage", "Status and tunnel management", "Inspect or remove active tunnels", "", false},
       submenu(managementMenu)},
      {{"account", "Account", "Log in, log out, or change the API server", "", false}, submenu(accountMenu)},
      {{"maintenance", "Maintenance", "Version, update, preferences, and help", "", false}, submenu(maintenanceMenu)},
      {{"exit", "Exit", "", "", false}, nullptr},
  };
  return entries;
}

Error runHome(TerminalUI& ui) {
  std::vector<MenuItem> items;
  for (const auto& e : homeEntries()) items.push_back(e.item);
  for (;;) {
    auto chosen = selectItem(ui, "Home", "Choose what you want Halvern to do.", items, false);
    // Esc on the home list has no previous menu to go to, so normalizeMenuExit turns it into a
    // normal exit, like Ctrl+C.
    if (!chosen) return normalizeMenuExit(chosen.error());
    if (*chosen == "exit") return {};
    for (const auto& e : homeEntries()) {
      if (e.item.ID != *chosen || !e.action) continue;
      Error err = e.action(ui);
      if (errorIs(err, errMenuExit())) return {};
      // Submenus have already reported their own workflow errors, but workflowConnect is called
      // straight from this list, so its failures are shown here.
      if (err && !errorIs(err, errMenuBack()) && !errorIs(err, errMenuErrorDisplayed())) {
        if (errorIs(message(ui, "Something went wrong", {err.message()}), errMenuExit())) return {};
      }
      break;
    }
  }
}

}  // namespace

// Turns the two navigation markers into success, so the caller of the menu sees real failures
// alone.
Error normalizeMenuExit(const Error& err) {
  if (errorIs(err, errMenuExit()) || errorIs(err, errMenuBack())) return {};
  return err;
}

Error runInteractiveMenu(int inFd, int outFd, MenuHost& host) {
  auto loaded = loadMenuPreferences();
  TerminalUI ui(inFd, outFd, loaded ? *loaded : MenuPreferences{});
  ui.host = &host;
  if (auto err = ui.enter()) return err;
  Error result;
  if (!loaded) {
    result = message(ui, "Preferences warning",
                     {"Saved menu defaults could not be loaded.", loaded.error().message(),
                      "Built-in and YAML defaults will be used."});
    if (result) {
      ui.leave();
      return normalizeMenuExit(result);
    }
  }
  result = runHome(ui);
  ui.leave();
  return result;
}

}  // namespace halvern
