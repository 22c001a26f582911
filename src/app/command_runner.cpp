#include "app/command_runner.hpp"

#include <boost/asio/co_spawn.hpp>

#include "app/command_table.hpp"
#include "app/usage.hpp"
#include "core/heap_trim.hpp"
#include "meter/traffic_meter.hpp"

namespace halvern {

Error runOnEventLoop(const LoopTask& task) {
  asio::io_context io;
  WorkerPool pool(4);
  ApiClient api(pool);
  CommandEnv env{io, pool, api};
  Error result;
  // A long-running command gives memory back after a burst; the trimmer ends
  // with the command.
  auto trimming = Context::background(io.get_executor());
  trimming->spawn(trimHeapWhenQuiet(trimming, meteredBytesTotal));
  asio::co_spawn(io, task(env), [&](std::exception_ptr e, Error err) {
    trimming->cancel();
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
  return result;
}

Error runCommandToEnd(const CommandFn& command, CommandArgs args) {
  // The arguments are moved out, so the task can be called only once.
  return runOnEventLoop([&command, &args](CommandEnv& env) { return command(env, std::move(args)); });
}

Error runNamedCommand(std::string_view name, CommandArgs args) {
  const CommandFn* command = findCommand(name);
  if (!command) return makeError(std::string(name) + " is not available in this build");
  return runCommandToEnd(*command, std::move(args));
}

Error CommandTableMenuHost::runOnEventLoop(const LoopTask& task) { return halvern::runOnEventLoop(task); }

Error CommandTableMenuHost::runNamedCommand(std::string_view name, CommandArgs args) {
  return halvern::runNamedCommand(name, std::move(args));
}

void CommandTableMenuHost::printUsage() { halvern::printUsage(); }

}  // namespace halvern
