#include "menu/menu_workflows.hpp"

namespace halvern {

Error runMenuCommand(TerminalUI& ui, const std::string& title, const std::string& name, CommandArgs args,
                     ExitOnSuccess exit) {
  return runCommand(
      ui, title, [&ui, &name, &args] { return ui.host->runNamedCommand(name, args); }, exit);
}

}  // namespace halvern
