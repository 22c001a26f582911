#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/flag_set.hpp"
#include "cli/global_flags.hpp"
#include "state/options.hpp"
#include "tunnel/tunnel_state_command.hpp"
#include "version/version_check.hpp"

namespace halvern {

asio::awaitable<Error> cmdRemove(CommandEnv& env, std::vector<std::string> args) {
  FlagSet flags("rm");
  auto flagOpts = addGlobalFlags(flags);
  bool all = false;
  flags.boolFlag("all", &all, false, "remove all tunnels for this agent");
  if (auto err = flags.parse(normalizeCLIArgs(args))) co_return err;
  auto resolved = resolveOptions(*flagOpts);
  if (!resolved) co_return resolved.error();
  const Options& opts = resolved->effective;
  if (opts.Token.empty()) {
    co_return missingTokenError();
  }
  co_await maybeWarnVersion(env, opts.Server, opts.Token);

  const Palette& c = colors();
  if (all) {
    json::value ignored;
    if (auto err = co_await env.api.request(opts.Server, opts.Token, "DELETE", kTunnelsPath, std::nullopt, &ignored)) {
      co_return err;
    }
    writeOut(coloredLine(c.green, "removed all tunnels"));
    co_return Error{};
  }
  if (flags.args().size() != 1) {
    co_return makeError("usage: halvern rm <tunnel-id> [--server URL] [--token TOKEN] or halvern rm --all");
  }
  const std::string& id = flags.args().front();
  ListTunnelResponse list;
  if (auto err = co_await env.api.requestInto(opts.Server, opts.Token, "GET", kTunnelsPath, std::nullopt, list)) {
    co_return err;
  }
  struct Group {
    const std::vector<TunnelRecord>& records;
    const char* kind;
    const char* label;
  };
  for (const Group& group : {Group{list.HTTP, "http", "HTTP"}, Group{list.TCP, "tcp", "TCP"}}) {
    for (const auto& record : group.records) {
      if (record.ID != id) continue;
      std::string path = std::string(kTunnelsPath) + "/" + group.kind + "/" + id;
      if (auto err = co_await env.api.request(opts.Server, opts.Token, "DELETE", path, std::nullopt, nullptr)) {
        co_return err;
      }
      writeOut(coloredLine(c.green, std::string("removed ") + group.label + " tunnel " + id));
      co_return Error{};
    }
  }
  co_return makeError("tunnel " + id + " not found");
}

}  // namespace halvern
