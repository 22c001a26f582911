// The halvern executable: picks the command from the first argument (or opens
// the interactive menu on a terminal), runs it and turns its error into the
// error line and exit status.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "app/command_runner.hpp"
#include "app/command_table.hpp"
#include "app/usage.hpp"
#include "cli/console.hpp"
#include "cli/log_format.hpp"
#include "core/process_args.hpp"
#include "menu/interactive_menu.hpp"
#include "menu/service_chooser.hpp"
#include "menu/terminal_ui.hpp"
#include "private/services_command.hpp"

namespace {

int exitStatus(const halvern::Error& result) {
  using namespace halvern;
  if (!result) return 0;
  std::string line = "error: " + result.message() + "\n";
  if (jsonLogs()) {
    writeJsonLog(LogLevel::error, line);
  } else {
    writeErr(colors().red + line + colors().reset);
  }
  return 1;
}

// Every public TCP stream holds a descriptor: the usual soft limit of 1024
// would let visitors starve the channel and the state files, so the soft
// limit is raised to the hard one, as servers do.
void raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern;
  std::signal(SIGPIPE, SIG_IGN);
  rememberProcessArguments(argc, argv);
  raiseDescriptorLimit();
  // Channel messages of up to 128 KiB come and go all the time: keep that
  // memory in the heap instead of trimming and faulting it in anew for each
  // one (measured: a relayed stream's receiving side spent most of its CPU
  // in page faults and brk without this). Once traffic goes quiet the heap
  // trimmer (core/heap_trim.hpp) gives it back.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  setColors(terminalSupportsANSI());
  bool terminal = interactiveMenuSupported(STDIN_FILENO, STDOUT_FILENO);
  if (terminal) terminalServiceChooser() = promptServiceSelectionInteractive;
  if (argc < 2) {
    if (terminal) {
      CommandTableMenuHost host;
      return exitStatus(runInteractiveMenu(STDIN_FILENO, STDOUT_FILENO, host));
    }
    printUsage();
    return 1;
  }
  const CommandFn* command = findCommand(argv[1]);
  if (!command) {
    printUsage();
    return 1;
  }
  return exitStatus(runCommandToEnd(*command, CommandArgs(argv + 2, argv + argc)));
}
