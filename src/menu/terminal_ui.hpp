#pragma once
// The terminal side of the interactive menu: raw mode and the alternate
// screen, the window size, drawing one full screen, and the key reader.
// Nothing here knows about the network or the commands.
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "menu/menu_host.hpp"
#include "menu/menu_keys.hpp"
#include "menu/menu_preferences.hpp"

namespace halvern {

// Both descriptors are terminals and TERM is not "dumb".
bool interactiveMenuSupported(int inFd, int outFd);

class TerminalUI {
 public:
  TerminalUI(int inFd, int outFd, MenuPreferences prefs = {});
  ~TerminalUI();
  TerminalUI(const TerminalUI&) = delete;
  TerminalUI& operator=(const TerminalUI&) = delete;

  // Alternate screen, then raw mode; undone when raw mode cannot be set.
  Error enter();
  // Raw mode with a fresh key reader (bytes buffered before are dropped).
  Error resume();
  // Normal mode but without echo (keys typed while a command runs do not
  // show up in its output), cursor shown, screen cleared; the alternate
  // screen stays.
  void suspend();
  // After a command ran: normal mode with echo, keys typed meanwhile dropped.
  void restoreNormalMode();
  // Normal mode and back to the main screen. Safe to call twice.
  void leave();

  struct Size {
    int width;
    int height;
  };
  // The window in cells; 80 by 24 when unreadable or below 30 by 10.
  Size size() const;
  void render(const std::string& title, const std::string& subtitle, const std::vector<std::string>& lines,
              const std::string& footer);
  // The next key, or MenuKey::Resize when the window changed size first.
  Result<MenuKeyEvent> readKey();
  // One line in normal mode (after a command ran); the text is discarded.
  void waitForLine();
  // Writes to the terminal output; write errors are ignored.
  void write(const std::string& text);

  int inFd() const { return in_; }
  int outFd() const { return out_; }
  bool raw() const { return raw_; }
  bool active() const { return active_; }

  MenuPreferences prefs;
  // The program's commands; set by runInteractiveMenu, none for a lone chooser.
  MenuHost* host = nullptr;

 private:
  // Waits for terminal input; true when a resize came first.
  bool waitForInputOrResize();

  int in_;
  int out_;
  std::optional<MenuKeyReader> keys_;
  // The attributes found when raw mode was first entered; kept while a
  // command runs so that they, not the quiet mode, come back.
  std::optional<termios> restoreState_;
  bool raw_ = false;
  bool active_ = false;
};

}  // namespace halvern
