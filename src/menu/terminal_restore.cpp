#include "menu/terminal_restore.hpp"

#include <unistd.h>

#include <csignal>

namespace halvern::terminal_restore {

namespace {

// Signal handlers can reach only process-wide state. One thread at a time
// owns the terminal (the menu's, or the worker that runs the chooser of
// `connect`) and writes these before a handler can need them.
struct State {
  volatile sig_atomic_t rawFd = -1;
  volatile sig_atomic_t screenFd = -1;
  termios saved{};
};
State state;

constexpr char kLeaveSequence[] = "\x1b[?25h\x1b[?1049l";

void restoreNow(int sig) {
  int rawFd = state.rawFd;
  if (rawFd >= 0) ::tcsetattr(rawFd, TCSANOW, &state.saved);
  int screenFd = state.screenFd;
  if (screenFd >= 0) {
    ssize_t ignored = ::write(screenFd, kLeaveSequence, sizeof kLeaveSequence - 1);
    (void)ignored;
  }
  state.rawFd = -1;
  state.screenFd = -1;
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The sanitizers report faults from their own handlers; a build with them
// leaves those signals alone.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCrashSignals[] = {SIGABRT};
#else
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
#endif

void handle(int sig) {
  struct sigaction action {};
  action.sa_handler = restoreNow;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void install() {
  for (int sig : kEndingSignals) handle(sig);
  for (int sig : kCrashSignals) handle(sig);
}

void rawOn(int fd, const termios& saved) {
  state.rawFd = -1;
  state.saved = saved;
  state.rawFd = fd;
}

void rawOff() { state.rawFd = -1; }

void screenOn(int fd) { state.screenFd = fd; }

void screenOff() { state.screenFd = -1; }

}  // namespace halvern::terminal_restore
