/*
 * Saves new login credentials and, on request, copies them into the background service's
 * configuration file and restarts that service. cmdLogin parses the arguments, runs
 * executeLoginCommand on env.pool and turns its outcome into an error or a warning. The argument,
 * token and sync checks come before the first write; a service update or restart that fails later
 * leaves the saved credentials in place. The Different flag is taken before any write, so the
 * later steps read it as "the service file had to change".
 */
#include "login/login_command.hpp"

#include <iostream>

#include "cli/console.hpp"
#include "core/process_args.hpp"
#include "core/strings.hpp"
#include "state/config_file.hpp"
#include "state/paths.hpp"

namespace halvern {

namespace {

const char* const kLoginUsage =
    "usage: halvern login <agent-token> [--server URL] [--sync-service-config] [--restart-service]";

// "login -" reads the token from standard input.
constexpr std::string_view kTokenFromStandardInput = "-";

}  // namespace

// Flags may stand before or after the token, and after "--" everything is positional. An unknown
// flag counts as positional too, so "--foo tok" gives two positionals and ends in the usage error.
Result<LoginCommandArgs> parseLoginCommandArgs(const std::vector<std::string>& args) {
  LoginCommandArgs out;
  std::vector<std::string> positional;
  bool flagsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flagsDone) {
      positional.push_back(a);
    } else if (a == "--") {
      flagsDone = true;
    } else if (a == "--server" || a == "-server") {
      if (i + 1 >= args.size()) return makeError("flag needs an argument: " + a);
      // Steps over the value, so that it is not parsed again as a flag or as the token.
      out.server = args[++i];
    } else if (startsWith(a, "--server=") || startsWith(a, "-server=")) {
      out.server = a.substr(a.find('=') + 1);
    } else if (a == "--sync-service-config") {
      out.sync = true;
    } else if (a == "--restart-service") {
      out.restart = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) return makeError(kLoginUsage);
  out.token = positional.front();
  if (out.token != kTokenFromStandardInput) concealProcessArgument(out.token);
  return out;
}

// The saved configuration is loaded first, so a failure to load it stops the login even when a
// server is given. A given server wins over the saved one, but one that normalizes to nothing,
// such as "/", falls through to the default, not to the saved server.
Result<PreparedLogin> prepareLoginConfig(const std::string& server, const std::string& token) {
  auto saved = loadConfig();
  if (!saved) return saved.error();
  PreparedLogin out;
  out.token = trimSpace(token);
  if (out.token.empty()) return makeError("agent token cannot be empty");
  out.server = !server.empty() ? normalizeCredentialServer(server) : saved->Server;
  if (out.server.empty()) out.server = defaultServerURL();
  return out;
}

Result<std::string> savePreparedLoginConfig(const std::string& server, const std::string& token) {
  if (auto err = saveConfig(server, token)) return err;
  auto path = configPath();
  // The credentials are already written here, so an unknown path only leaves the message without
  // one.
  std::string shown = path ? *path : std::string();
  writeOut(coloredLine(colors().green, "saved credentials to " + shown));
  return shown;
}

LoginOutcome executeLoginCommand(const std::string& server, const std::string& token, bool sync, bool restart) {
  LoginOutcome out;
  // Refused before anything is read or written.
  if (restart && !sync) {
    out.err = makeError("--restart-service requires --sync-service-config");
    return out;
  }
  auto prepared = prepareLoginConfig(server, token);
  if (!prepared) {
    out.err = prepared.error();
    return out;
  }
  // Compares against the service file as it is before this login changes it.
  auto inspection = inspectNativeServiceCredentials(prepared->server, prepared->token);
  out.result = LoginCommandResult{inspection.target, inspection.different, inspection.err};
  const auto& target = out.result.Target;
  if (sync) {
    // Only a sync makes a failed inspection fatal; otherwise the login goes on and cmdLogin passes
    // the error to the warning.
    if (inspection.err) {
      out.err =
          wrapWithText("inspect Windows service configuration " + target.ConfigPath + ": " + inspection.err.message(),
                       inspection.err);
      return out;
    }
    if (auto err = validateNativeServiceSyncTarget(target)) {
      out.err = err;
      return out;
    }
  }
  auto savedPath = savePreparedLoginConfig(prepared->server, prepared->token);
  if (!savedPath) {
    out.err = savedPath.error();
    return out;
  }
  // A service file that already matches is not rewritten.
  if (sync && out.result.Different) {
    if (auto err = updateAppConfigCredentials()(target.ConfigPath, prepared->server, prepared->token)) {
      out.err = wrapWithText("saved credentials to " + *savedPath +
                                 ", but could not update Windows service configuration: " + err.message(),
                             err);
      return out;
    }
    writeOut(coloredLine(colors().green, "updated Windows service credentials in " + target.ConfigPath));
  }
  // The first check ties restart to sync, so the service file has been updated by now.
  if (restart && target.Running && out.result.Different) {
    if (auto err = restartNativeService()(target.ConfigPath)) {
      out.err = wrapWithText(
          "credentials were updated, but the Windows service could not be restarted: " + err.message(), err);
      return out;
    }
  }
  return out;
}

asio::awaitable<Error> cmdLogin(CommandEnv& env, std::vector<std::string> args) {
  auto parsed = parseLoginCommandArgs(args);
  if (!parsed) co_return parsed.error();
  LoginCommandArgs a = *parsed;
  if (a.token == kTokenFromStandardInput) {
    // "-": the first line of standard input, which no process list shows.
    auto readLine = []() -> Result<std::string> {
      std::string line;
      // At end of input the line stays empty, and prepareLoginConfig then refuses the empty token.
      std::getline(std::cin, line);
      return line;
    };
    auto line = co_await env.pool.run(readLine);
    if (!line) co_return line.error();
    a.token = *line;
  }
  // File reads and writes, and a possible service restart: off the event loop.
  LoginOutcome outcome = co_await env.pool.run(
      [&a]() -> LoginOutcome { return executeLoginCommand(a.server, a.token, a.sync, a.restart); });
  if (outcome.err) co_return outcome.err;
  const auto& r = outcome.result;
  if (!a.sync) {
    warnAboutNativeServiceCredentials(r.Target, r.Different, r.InspectionErr);
  } else if (r.Target.Running && r.Different && !a.restart) {
    writeErr(coloredLine(colors().warn,
                         "warning: Windows service credentials were updated; restart the service to apply them (or "
                         "rerun login with --restart-service)"));
  }
  co_return Error{};
}

// Deletes only the saved credentials; the service's configuration file is not touched.
asio::awaitable<Error> cmdLogout(CommandEnv& env, std::vector<std::string>) {
  Error err = co_await env.pool.run([] { return deleteConfig(); });
  if (err) co_return err;
  writeOut(coloredLine(colors().green, "removed saved Halvern credentials"));
  co_return Error{};
}

}  // namespace halvern
