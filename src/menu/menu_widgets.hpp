#pragma once
// The screens every menu workflow is made of: a list (optionally searched as
// the user types), a text field, a fixed choice, a confirmation, a message,
// and the frame that runs a command on the normal terminal and comes back.
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "menu/terminal_ui.hpp"

namespace halvern {

struct MenuItem {
  std::string ID;
  std::string Label;
  std::string Description;
  std::string Keywords;
  bool Disabled = false;
};

// Esc: leave this screen or workflow for the previous menu.
const Error& errMenuBack();
// Ctrl+C, or a long-running command ended: leave the whole menu.
const Error& errMenuExit();
// A command failed and printed its error already: show nothing more.
const Error& errMenuErrorDisplayed();

using FieldValidator = std::function<Error(std::string_view)>;
using CommandAction = std::function<Error()>;

Result<std::string> selectItem(TerminalUI& ui, const std::string& title, const std::string& subtitle,
                               const std::vector<MenuItem>& items, bool searchable);
std::vector<MenuItem> filterMenuItems(const std::vector<MenuItem>& items, std::string_view query);

enum class Masked { No, Yes };
enum class Optional { No, Yes };
Result<std::string> promptText(TerminalUI& ui, const std::string& title, const std::string& label,
                               const std::string& initial, Masked masked, Optional optional,
                               const FieldValidator& validator);
Result<std::string> promptChoice(TerminalUI& ui, const std::string& title, const std::string& subtitle,
                                 const std::string& current, const std::vector<MenuItem>& choices);

enum class YesFirst { No, Yes };
// Esc answers no without an error.
Result<bool> confirm(TerminalUI& ui, const std::string& title, const std::vector<std::string>& details,
                     const std::string& yesLabel, YesFirst yesFirst);
Error message(TerminalUI& ui, const std::string& title, const std::vector<std::string>& lines);

enum class ExitOnSuccess { No, Yes };
// Runs the action on the normal terminal; a failure is printed there.
Error runCommand(TerminalUI& ui, const std::string& title, const CommandAction& action, ExitOnSuccess exit);

// Saves ui.prefs; a failure is shown and the caller goes on.
void remember(TerminalUI& ui);
// Shows an unexpected error of a workflow; passes errMenuExit up.
Error reportWorkflowError(TerminalUI& ui, const Error& err);

}  // namespace halvern
