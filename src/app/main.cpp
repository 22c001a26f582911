// The halvern executable: picks the command from the first argument, runs it
// on the event loop and turns its error into the error line and exit status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>

#include "api/api_client.hpp"
#include "app/command_table.hpp"
#include "app/usage.hpp"
#include "cli/console.hpp"
#include "core/worker_pool.hpp"

namespace {

int runCommand(const halvern::CommandFn& command, halvern::CommandArgs args) {
  using namespace halvern;
  asio::io_context io;
  WorkerPool pool(4);
  ApiClient api(pool);
  CommandEnv env{io, pool, api};
  Error result;
  asio::co_spawn(io, command(env, std::move(args)), [&](std::exception_ptr e, Error err) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        err = makeError(ex.what());
      }
    }
    result = std::move(err);
  });
  try {
    io.run();
  } catch (const std::exception& e) {
    // A task outside the command's own error path failed: report, never abort.
    if (!result) result = makeError(std::string("internal error: ") + e.what());
  }
  pool.join();
  if (result) {
    writeErr(colors().red + "error: " + result.message() + "\n" + colors().reset);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvern;
  std::signal(SIGPIPE, SIG_IGN);
  setColors(terminalSupportsANSI());
  if (argc < 2) {
    // The interactive menu joins here; without it every bare start prints usage.
    printUsage();
    return 1;
  }
  const CommandFn* command = findCommand(argv[1]);
  if (!command) {
    printUsage();
    return 1;
  }
  return runCommand(*command, CommandArgs(argv + 2, argv + argc));
}
