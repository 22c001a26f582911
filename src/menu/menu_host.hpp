#pragma once
// What the menu needs from the program around it: the command table, a fresh
// event loop for a task, and the usage text. The app layer provides it, so the
// menu never reaches up into the program's own table.
#include <string_view>

#include "cli/command_env.hpp"

namespace halvern {

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // The task's error, run to its end as a command is.
  virtual Error runOnEventLoop(const LoopTask& task) = 0;
  // The command of the table with that name, exactly as the command line runs it.
  virtual Error runNamedCommand(std::string_view name, CommandArgs args) = 0;
  virtual void printUsage() = 0;
};

}  // namespace halvern
