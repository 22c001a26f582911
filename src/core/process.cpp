/*
 * Finds an executable on PATH and runs a program to its end, collecting what it prints through one
 * pipe. runProgram spawns the child, reads the pipe until it closes and reaps the child last;
 * waiting first could hang once the pipe was full. Failures come back in the err field, and for a
 * child that ran, the output read so far stays beside it.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/strings.hpp"

extern char** environ;

namespace halvern {

namespace {

constexpr size_t kMaxCapturedOutput = 1u << 20;

// A directory can carry execute permission too, so the file type is checked as well. stat follows
// symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string errnoText(int code) { return lowerFirst(std::strerror(code)); }

}  // namespace

std::string lookPath(std::string_view name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name)) ? std::string(name) : "";
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const auto& dir : split(path, ':')) {
    // An empty element means the current directory; a search for a system
    // tool never looks there.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

CommandOutput runProgram(const std::vector<std::string>& argv, CaptureOutput capture) {
  CommandOutput result;
  if (argv.empty()) {
    result.err = makeError("run: no program");
    return result;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.err = makeError("run " + argv[0] + ": " + errnoText(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (capture == CaptureOutput::Combined) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with default signal handling whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default. The empty
  // mask below does the same for blocked signals, which exec also keeps.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, and takes argv[0] as a path
  // without searching PATH.
  int spawnErr = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawnErr != 0) {
    ::close(fds[0]);
    result.err = makeError("fork/exec " + argv[0] + ": " + errnoText(spawnErr));
    return result;
  }
  char buf[4096];
  while (true) {
    // End of file comes only when every copy of the write end is closed, which is why the parent
    // closes its own before this loop.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With 1,048,000 bytes held and 4,096 read, room is 576 and the rest is dropped. At room 0 the
    // loop still drains the pipe, so the child does not block on a full one.
    size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = makeError("wait " + argv[0] + ": " + errnoText(errno));
      return result;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.err = makeError("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.err = makeError("signal: " + lowerFirst(strsignal(WTERMSIG(status))));
  }
  return result;
}

}  // namespace halvern
