#include "menu/terminal_ui.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/console.hpp"
#include "menu/resize_signal.hpp"
#include "menu/screen_text.hpp"
#include "menu/terminal_restore.hpp"

namespace halvern {

namespace {

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[2J\x1b[H\x1b[?25l";
constexpr char kHideCursor[] = "\x1b[?25l";
// Clears but does not leave the alternate screen, unlike kLeaveScreen, so the user's main screen
// stays untouched during a suspension.
constexpr char kSuspendScreen[] = "\x1b[?25h\x1b[2J\x1b[H";
constexpr char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";
constexpr char kClearHome[] = "\x1b[H\x1b[2J";
constexpr char kLineEnd[] = "\r\n";

// Below this the screens do not fit; such a window is drawn as 80 by 24.
constexpr int kMinWidth = 30, kMinHeight = 10;
constexpr int kFallbackWidth = 80, kFallbackHeight = 24;

}  // namespace

bool interactiveMenuSupported(int inFd, int outFd) {
  if (inFd < 0 || outFd < 0) return false;
  if (!::isatty(inFd) || !::isatty(outFd)) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM is accepted; only the value "dumb" rules the menu out.
  return !(term && std::strcmp(term, "dumb") == 0);
}

TerminalUI::TerminalUI(int inFd, int outFd, MenuPreferences initial)
    : prefs(std::move(initial)), in_(inFd), out_(outFd) {}

TerminalUI::~TerminalUI() { leave(); }

// A write may take only part of the text or be interrupted by a signal, so it loops until all is
// written or a real error occurs.
void TerminalUI::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that cannot be written to: nothing to report
    done += static_cast<size_t>(n);
  }
}

Error TerminalUI::enter() {
  if (active_) return {};
  terminal_restore::install();
  write(kEnterScreen);
  // Set before resume, because leave, called when resume fails, closes the alternate screen only
  // if this is true.
  active_ = true;
  terminal_restore::screenOn(out_);
  if (auto err = resume()) {
    leave();
    return err;
  }
  return {};
}

Error TerminalUI::resume() {
  if (raw_) return {};
  terminal_restore::install();
  termios saved{};
  if (restoreState_) {
    saved = *restoreState_;
  } else if (::tcgetattr(in_, &saved) != 0) {
    return makeError(std::string("read terminal mode: ") + std::strerror(errno));
  }
  termios rawMode = saved;
  ::cfmakeraw(&rawMode);
  rawMode.c_cc[VMIN] = 1;
  rawMode.c_cc[VTIME] = 0;
  restoreState_ = saved;
  terminal_restore::rawOn(in_, saved);
  if (::tcsetattr(in_, TCSANOW, &rawMode) != 0) {
    int code = errno;
    terminal_restore::rawOff();
    restoreState_.reset();
    return makeError(std::string("set terminal raw mode: ") + std::strerror(code));
  }
  raw_ = true;
  // The screen about to be drawn has the current size already.
  resize_signal::take();
  keys_.emplace(descriptorSource(in_));
  write(kHideCursor);
  return {};
}

void TerminalUI::suspend() {
  // The normal line discipline and signal keys, but no echo: an Esc or an
  // arrow key pressed while a command runs would print "^[" sequences into
  // its output. The saved attributes stay for resume and leave (and for
  // the signal handlers).
  if (restoreState_) {
    termios quiet = *restoreState_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(in_, TCSANOW, &quiet);
  }
  raw_ = false;
  keys_.reset();
  write(kSuspendScreen);
}

void TerminalUI::restoreNormalMode() {
  // TCSAFLUSH drops what was typed while the command ran.
  if (restoreState_ && !raw_) ::tcsetattr(in_, TCSAFLUSH, &*restoreState_);
}

void TerminalUI::leave() {
  if (restoreState_) ::tcsetattr(in_, TCSANOW, &*restoreState_);
  terminal_restore::rawOff();
  raw_ = false;
  keys_.reset();
  restoreState_.reset();
  if (active_) {
    write(kLeaveScreen);
    active_ = false;
    terminal_restore::screenOff();
  }
}

TerminalUI::Size TerminalUI::size() const {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 || ws.ws_col < kMinWidth || ws.ws_row < kMinHeight) {
    return {kFallbackWidth, kFallbackHeight};
  }
  return {ws.ws_col, ws.ws_row};
}

void TerminalUI::render(const std::string& title, const std::string& subtitle, const std::vector<std::string>& lines,
                        const std::string& footer) {
  const Palette& c = colors();
  Size s = size();
  // The whole screen is collected and written in one go, which avoids showing it half drawn.
  std::string screen = kClearHome;
  screen += c.green + "Halvern" + c.reset + "  " + menuTruncate(title, s.width - 12) + kLineEnd;
  if (!subtitle.empty()) screen += c.label + menuTruncate(subtitle, s.width) + c.reset + kLineEnd;
  screen += kLineEnd;
  // Of 24 rows, 18 go to lines; title, subtitle, blank row and footer bring the total to 22, so
  // the screen does not scroll.
  size_t room = static_cast<size_t>(std::max(1, s.height - 6));
  // Missing lines are filled with blank rows to keep the footer in place; lines beyond the room
  // are not drawn.
  for (size_t i = 0; i < room; ++i) {
    if (i < lines.size()) screen += menuTruncate(lines[i], s.width);
    screen += kLineEnd;
  }
  screen += c.label + menuTruncate(footer, s.width) + c.reset;
  write(screen);
}

bool TerminalUI::waitForInputOrResize() {
  int resized = resize_signal::descriptor();
  for (;;) {
    pollfd fds[2] = {{in_, POLLIN, 0}, {resized, POLLIN, 0}};
    int n = ::poll(fds, resized >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // cannot wait on both: the read waits for the keys alone
    if ((fds[1].revents & POLLIN) && resize_signal::take()) return true;
    if (fds[0].revents != 0) return false;
  }
}

Result<MenuKeyEvent> TerminalUI::readKey() {
  if (!keys_) keys_.emplace(descriptorSource(in_));
  if (!keys_->hasPending() && waitForInputOrResize()) return MenuKeyEvent{MenuKey::Resize, 0};
  return keys_->readKey();
}

void TerminalUI::waitForLine() {
  char ch = 0;
  for (;;) {
    ssize_t n = ::read(in_, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error also ends the wait, so a closed terminal cannot hang it.
    if (n <= 0 || ch == '\n') return;
  }
}

}  // namespace halvern
