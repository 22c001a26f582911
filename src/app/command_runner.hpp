#pragma once
// Running a command operation to its end on a fresh event loop and worker
// pool, as the dispatcher does; the menu runs its commands the same way.
#include <functional>
#include <string_view>

#include "cli/command_env.hpp"
#include "menu/menu_host.hpp"

namespace halvern {

// The task's error; an exception that escapes it becomes an error too.
Error runOnEventLoop(const LoopTask& task);
Error runCommandToEnd(const CommandFn& command, CommandArgs args);
// The command of the table with that name.
Error runNamedCommand(std::string_view name, CommandArgs args);

// The menu's way to the command table and the usage text.
class CommandTableMenuHost final : public MenuHost {
 public:
  Error runOnEventLoop(const LoopTask& task) override;
  Error runNamedCommand(std::string_view name, CommandArgs args) override;
  void printUsage() override;
};

}  // namespace halvern
