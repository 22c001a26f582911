#pragma once
// The full-screen chooser of online private services: used by the menu's
// connect workflow and by `connect` run on a terminal without a target.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "menu/terminal_ui.hpp"
#include "private/service_record.hpp"

namespace halvern {

Result<PrivateServiceRecord> selectPrivateService(TerminalUI& ui, const std::string& title,
                                                  const std::vector<PrivateServiceRecord>& list);

// Takes over standard input and output for one choice and gives them back;
// Esc or Ctrl+C is "service selection cancelled".
Result<PrivateServiceRecord> promptServiceSelectionInteractive(const std::vector<PrivateServiceRecord>& list);

}  // namespace halvern
