/*
 * Bridges the menu to named commands: runMenuCommand wraps runNamedCommand in a closure and hands
 * it to runCommand.
 */
#include "app/command_runner.hpp"
#include "menu/menu_workflows.hpp"

namespace halvern {

Error runMenuCommand(TerminalUI& ui, const std::string& title, const std::string& name, CommandArgs args,
                     ExitOnSuccess exit) {
  return runCommand(
      ui, title, [&name, &args] { return runNamedCommand(name, args); }, exit);
}

}  // namespace halvern
