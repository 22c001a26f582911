#include "menu/resize_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace halvern::resize_signal {

namespace {

// The pipe of the handler: the read end is polled, the write end is all the
// handler touches.
int readEnd = -1;
volatile sig_atomic_t writeEnd = -1;

void onResize(int) {
  int saved = errno;
  int fd = writeEnd;
  if (fd >= 0) {
    char byte = 1;
    // A full pipe already says that a resize is pending.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void installOnce() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd = ends[0];
  writeEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = onResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, nullptr);
}

}  // namespace

int descriptor() {
  static std::once_flag once;
  std::call_once(once, installOnce);
  return readEnd;
}

bool take() {
  int fd = descriptor();
  if (fd < 0) return false;
  bool any = false;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace halvern::resize_signal
