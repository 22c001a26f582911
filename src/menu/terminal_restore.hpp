#pragma once
// Puts the terminal back when the process is ended by a signal while the menu
// owns it: SIGINT, SIGTERM and SIGHUP from outside, and the crash signals.
// The handler restores the saved attributes, shows the cursor and leaves the
// alternate screen, then lets the signal take its default course, so the
// exit status still tells which signal ended the process.
#include <termios.h>

namespace halvern::terminal_restore {

// (Re)installs the handlers. A command run from the menu may have reset them
// to the defaults (its own signal handling does on the way out).
void install();
// The attributes to restore while the menu has changed them (raw mode, or
// no echo while a command runs); cleared when they are back.
void rawOn(int fd, const termios& saved);
void rawOff();
// Whether the alternate screen of output `fd` must be left.
void screenOn(int fd);
void screenOff();

}  // namespace halvern::terminal_restore
