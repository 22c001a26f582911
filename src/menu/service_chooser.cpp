/*
 * Turns service records into menu entries, lets the user pick one and maps the picked ID back to
 * its full record. One entry point draws on a TerminalUI that the caller already runs; the other
 * makes its own and brackets the same selection with enter and leave.
 */
#include "menu/service_chooser.hpp"

#include <unistd.h>

#include "core/strings.hpp"
#include "menu/menu_widgets.hpp"

namespace halvern {

namespace {

// Changes only a to z, independent of the locale; other bytes pass through.
std::string upperASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

MenuItem serviceEntry(const PrivateServiceRecord& r) {
  std::string protocol = r.Protocol.empty() ? "TCP" : upperASCII(r.Protocol);
  // The service ID comes first because it is the key that selectPrivateService looks up
  // afterwards.
  return {r.ServiceID, r.MachineName + "/" + r.ServiceName, protocol + "  " + r.ServiceID,
          r.MachineID + " " + r.ServiceID + " " + r.Protocol, false};
}

}  // namespace

Result<PrivateServiceRecord> selectPrivateService(TerminalUI& ui, const std::string& title,
                                                  const std::vector<PrivateServiceRecord>& list) {
  std::vector<MenuItem> items;
  for (const auto& r : list) items.push_back(serviceEntry(r));
  auto chosen = selectItem(ui, title, "Choose a destination. Type to filter by machine, service, or ID.", items, true);
  if (!chosen) return chosen.error();
  const PrivateServiceRecord* found = nullptr;
  for (const auto& r : list) {
    if (r.ServiceID == *chosen) found = &r;  // the last of equal IDs
  }
  return *found;
}

Result<PrivateServiceRecord> promptServiceSelectionInteractive(const std::vector<PrivateServiceRecord>& list) {
  if (!interactiveMenuSupported(STDIN_FILENO, STDOUT_FILENO)) return makeError("interactive terminal is unavailable");
  TerminalUI ui(STDIN_FILENO, STDOUT_FILENO);
  if (auto err = ui.enter()) return err;
  auto chosen = selectPrivateService(ui, "Select a private service", list);
  // Leaves before the result is examined, so the caller gets the normal screen back on success and
  // failure alike.
  ui.leave();
  // Back and exit mean the same here, as there is no menu to return to; other errors pass through
  // unchanged.
  if (!chosen && (errorIs(chosen.error(), errMenuBack()) || errorIs(chosen.error(), errMenuExit()))) {
    return makeError("service selection cancelled");
  }
  return chosen;
}

}  // namespace halvern
