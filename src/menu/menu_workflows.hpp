#pragma once
// The workflows behind the menu's entries. Each leads through a few screens
// and ends by running one of the ordinary commands with its argument list.
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "core/result.hpp"
#include "menu/menu_widgets.hpp"
#include "menu/terminal_ui.hpp"
#include "private/app_config.hpp"
#include "private/service_record.hpp"

namespace halvern {

// Runs the command of the table with that name through runCommand, exactly
// as the command line would with these arguments.
Error runMenuCommand(TerminalUI& ui, const std::string& title, const std::string& name, CommandArgs args,
                     ExitOnSuccess exit);

// Account and management.
Error ensureLogin(TerminalUI& ui);
Error workflowLogin(TerminalUI& ui);
Error workflowLogout(TerminalUI& ui);
Error workflowRemoveTunnel(TerminalUI& ui);
Error workflowRemoveAll(TerminalUI& ui);

// Public tunnels.
Error workflowHTTP(TerminalUI& ui);
Error workflowTCP(TerminalUI& ui);
Result<std::vector<std::string>> promptAllowlist(TerminalUI& ui, const std::string& access);

// Private services.
Error workflowConnect(TerminalUI& ui);
Error workflowServeConfig(TerminalUI& ui);
Error workflowServeOne(TerminalUI& ui);

struct MenuPrivateServices {
  std::vector<PrivateServiceRecord> services;  // sorted by machine/service, ignoring case
  AppConfig config;
};
Result<MenuPrivateServices> loadMenuPrivateServices(MenuHost& host, const std::string& configPath);

}  // namespace halvern
