#pragma once
// What every command runs with: the event loop, the worker pool for blocking
// calls and the shared API client. Commands are coroutines on the loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "core/error.hpp"
#include "core/worker_pool.hpp"

namespace halvern {

struct CommandEnv {
  asio::io_context& io;
  WorkerPool& pool;
  ApiClient& api;
};

using CommandArgs = std::vector<std::string>;
using CommandFn = std::function<asio::awaitable<Error>(CommandEnv&, CommandArgs)>;
// Any work that runs on a command's loop and ends with an error or none.
using LoopTask = std::function<asio::awaitable<Error>(CommandEnv&)>;

}  // namespace halvern
