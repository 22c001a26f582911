#pragma once
// The full-screen menu that a bare `halvern` opens on a terminal.
#include "core/error.hpp"
#include "menu/menu_host.hpp"

namespace halvern {

// Runs until the user leaves; the terminal is restored on every way out.
Error runInteractiveMenu(int inFd, int outFd, MenuHost& host);
// errMenuExit and errMenuBack end the menu without an error.
Error normalizeMenuExit(const Error& err);

}  // namespace halvern
