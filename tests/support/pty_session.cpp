/*
 * Keeps a program running on a pseudo-terminal while a test types at it and watches what it draws.
 * A reader thread appends everything from the master side to out_ under mu_ and wakes waiting
 * callers through arrived_. The waiting methods look only at the output after mark_, so a test
 * calls mark() before an action whose effect it wants to see alone. wait() reaps the child and
 * then lets the reader catch up, and the destructor stops the reader before it closes the
 * terminal.
 */
#include "support/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvern::testing {

PtySession::PtySession(const std::vector<std::string>& argv, const Env& env, int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(slave_, &initial_);

  ExecArgs exec(argv, env);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
    ::dup2(slave_, 2);
    // Ignored signals stay ignored across execve, so the defaults are restored here; otherwise a
    // signal ignored by the test runner would be ignored by the program too.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  reader_ = std::thread([this] { readLoop(); });
}

PtySession::~PtySession() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  {
    // The reader checks stop_ under the same lock after each poll of at most 50 ms, so the join is
    // short. The descriptors are closed only after it, because the reader still uses master_.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  reader_.join();
  ::close(master_);
  ::close(slave_);
}

void PtySession::readLoop() {
  char buf[4096];
  for (;;) {
    pollfd fd{master_, POLLIN, 0};
    ::poll(&fd, 1, 50);
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (!(fd.revents & POLLIN)) continue;
    // Read under the lock, so that a caller that holds it and finds nothing
    // pending on the terminal knows that everything has been appended.
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
      arrived_.notify_all();
    }
  }
}

void PtySession::type(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A terminal may accept fewer bytes than offered, so the next write continues after those
    // already taken.
    done += static_cast<size_t>(n);
  }
}

bool PtySession::waitUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call mark(), sinceMark() or output(), which lock the
  // same mutex. It sees the whole stretch since the mark each time, so a text that arrives split
  // over two reads is still found.
  return arrived_.wait_for(lock, deadline, [&] { return pred(out_.substr(mark_)); });
}

bool PtySession::waitFor(const std::string& text, std::chrono::milliseconds deadline) {
  return waitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; }, deadline);
}

std::string PtySession::sinceMark() const {
  std::lock_guard lock(mu_);
  return out_.substr(mark_);
}

void PtySession::mark() {
  std::lock_guard lock(mu_);
  // out_ only grows, so this position stays valid for substr: after 100 bytes of output, the next
  // stretch starts at index 100.
  mark_ = out_.size();
}

std::string PtySession::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

// A changed size makes the kernel send SIGWINCH to the terminal's foreground process group, as
// when a user resizes a window.
void PtySession::resize(int columns, int rows) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &size);
}

void PtySession::signal(int sig) { ::kill(pid_, sig); }

int PtySession::wait(std::chrono::milliseconds deadline) {
  // A reaped child cannot be waited for again, so later calls get the stored status.
  if (waited_) return exitCode_;
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // The child's end has no descriptor to wait on here: check again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waited_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A program ended by SIGTERM gives exit code -1 and signal 15; one that calls exit(3) gives 3
  // and signal 0.
  termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // Whatever the program wrote last is read before the caller looks.
  for (;;) {
    int pending = 0;
    std::unique_lock lock(mu_);
    if (::ioctl(master_, FIONREAD, &pending) != 0 || pending == 0) break;
    // Gives up mu_ while it waits, which the reader needs to fetch the pending bytes.
    arrived_.wait_for(lock, std::chrono::milliseconds(100));
  }
  return exitCode_;
}

termios PtySession::attributes() const {
  termios now{};
  ::tcgetattr(slave_, &now);
  return now;
}

bool sameTerminalMode(const termios& a, const termios& b) {
  // The control characters are an array and are compared as bytes; the line speeds are left out.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace halvern::testing
