/*
 * Runs one program to its end with a pseudo-terminal as its output and gathers both streams in the
 * calling thread, without a reader thread. After the fork, a poll loop hands whichever side is
 * ready to drain() until both are finished or the deadline has passed. Only then is the child
 * reaped and its status turned into a result.
 */
#include "support/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace halvern::testing {

namespace {

// Reads what is there; false once the descriptor is finished (EOF, or EIO on
// a terminal whose other side closed).
bool drain(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read or one with nothing ready is not the end, so the caller polls again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

}  // namespace

ProcessResult runInPty(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds deadline) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = 120;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  struct termios attrs {};
  ::tcgetattr(slave, &attrs);
  // With OPOST on, the terminal could turn each newline into a carriage return and a newline.
  attrs.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &attrs);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  ExecArgs exec(argv, env);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The order matters: setsid makes the child a session leader without a controlling terminal, and
  // TIOCSCTTY needs exactly that.
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    // A program that reads its standard input gets end of file at once instead of waiting for
    // keys.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(slave, 1);
    ::dup2(errPipe[1], 2);
    ::close(master);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  ::close(errPipe[1]);

  ProcessResult result;
  bool outOpen = true, errOpen = true;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (outOpen || errOpen) {
    // Computed anew in each round, so steady output does not extend the deadline: with 60 seconds
    // allowed and 59 gone, poll waits at most one more.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[2] = {{outOpen ? master : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = drain(master, result.out);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) errOpen = drain(errPipe[0], result.err);
  }
  ::close(master);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace halvern::testing
