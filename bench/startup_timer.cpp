// Whole-process start-up timer for bench/startup: runs each command in turn
// (A B C A B C ...), so that drift of a shared machine spreads over all of
// them, with standard input and output on /dev/null, and prints per command
// the median, minimum and maximum wall time and the median CPU time
// (user + system, the kernel's accounting of the finished child).
//
//   startup_timer RUNS WARMUP LABEL CMD [ARG...] ';;' LABEL CMD [ARG...] ...
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string label;
  std::vector<char*> argv;
  std::vector<double> wallMs, cpuMs;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// One run: wall and CPU milliseconds; exits on a command that cannot start.
void runOnce(Command& c, bool counted) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, c.argv[0], &actions, nullptr, c.argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "startup_timer: cannot start %s\n", c.argv[0]);
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  if (!counted) return;
  c.wallMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  c.cpuMs.push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: startup_timer RUNS WARMUP LABEL CMD [ARG...] [';;' LABEL CMD [ARG...]]...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]), warmup = std::atoi(argv[2]);
  std::vector<Command> commands;
  for (int i = 3; i < argc;) {
    Command c;
    c.label = argv[i++];
    for (; i < argc && std::string(argv[i]) != ";;"; ++i) c.argv.push_back(argv[i]);
    ++i;
    if (c.argv.empty()) {
      std::fprintf(stderr, "startup_timer: %s has no command\n", c.label.c_str());
      return 2;
    }
    c.argv.push_back(nullptr);
    commands.push_back(std::move(c));
  }
  for (int round = 0; round < warmup + runs; ++round) {
    for (auto& c : commands) runOnce(c, round >= warmup);
  }
  std::printf("%-28s %10s %8s %8s %12s\n", "command", "median_ms", "min_ms", "max_ms", "cpu_med_ms");
  for (auto& c : commands) {
    std::printf("%-28s %10.2f %8.2f %8.2f %12.2f\n", c.label.c_str(), median(c.wallMs),
                *std::min_element(c.wallMs.begin(), c.wallMs.end()),
                *std::max_element(c.wallMs.begin(), c.wallMs.end()), median(c.cpuMs));
  }
  return 0;
}
