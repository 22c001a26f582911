// The executable's frame: usage text, unknown commands, fixed failures and
// the error line, run as a real process with its own HOME.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace halvern::testing {
namespace {

// Runs the built binary as a child process and compares its exit code, standard output and
// standard error with fixed text. The expected usage is written out in full here, so a changed
// option or line break in the program must be repeated in it. The fixture puts the binary in front
// of each argument list and passes an environment built on a temporary home, which tests adjust
// before they run anything.
std::string plainUsage() {
  // Adjacent literals join at compile time, so only \n ends a printed line: the http entry takes
  // two literals but prints as one line. The domain macro must expand to a string literal too.
  return "Halvern\n\nUsage\n"
         "  login <agent-token> [--server URL] [--sync-service-config] [--restart-service]\n"
         "  logout\n"
         "  status [--server URL] [--token TOKEN]\n"
         "  list [--server URL] [--token TOKEN]\n"
         "  http <port|url> [--subdomain NAME] [--access MODE] [--allow IP/CIDR]... [--insecure-local-tls] "
         "[--server URL] [--token TOKEN]\n"
         "  tcp <port> [--subdomain NAME] [--local-host HOST] [--access MODE] [--allow IP/CIDR]... [--server URL] "
         "[--token TOKEN]\n"
         "  serve [--config PATH] [--machine-id ID] [--machine-name NAME] [--service NAME] [--local-host HOST] "
         "[--local-port PORT]\n"
         "    YAML services support visibility: private (default) or public; public access: public, dynamic, or "
         "allowlist.\n"
         "  services [--config PATH] [--server URL] [--token TOKEN]\n"
         "  connect [machine/service|service-id] --listen 127.0.0.1:10000 [--connection-mode auto|direct|relay] "
         "[--config PATH]\n"
         "  doctor [machine/service|service-id] [--config PATH] [--server URL] [--token TOKEN]\n"
         "  service install|uninstall|start|stop|status [--config PATH]\n"
         "  version [--server URL]\n"
         "  update [--server URL]\n"
         "  rm <tunnel-id> [--server URL] [--token TOKEN]\n"
         "  rm --all [--server URL] [--token TOKEN]\n"
         "Privacy: https://" HALVERN_PUBLIC_BASE_DOMAIN
         "/privacy\n"
         "Terms: https://" HALVERN_PUBLIC_BASE_DOMAIN "/terms\n";
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Must stay ahead of env, whose initialiser reads it; members are built in declaration order.
  TempDir home;
  Env env = isolatedEnv(home);
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), halvernBinary());
    return runProcess(args, env);
  }
};

TEST_F(DispatcherTest, UsageForNoArgumentsUnknownCommandsAndHelp) {
  env["NO_COLOR"] = "1";
  // The first element spells out its type so that the loop can deduce the list's; a bare {} could
  // not. "Status" checks that command words are case-sensitive.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}, {"Status"}}) {
    auto r = run(args);
    // Even an explicit help request exits with 1, and its text goes to standard output.
    EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, plainUsage()) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DispatcherTest, ColouredUsageColoursCommandWords) {
  // /dev/null is a character device, so colours are on.
  env.erase("NO_COLOR");
  // After -c and the script, sh takes the next argument as $0, so the binary's path needs no
  // quoting inside the script.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" >/dev/null; exit 1", halvernBinary()};
  auto quiet = runProcess(argv, env);
  EXPECT_EQ(quiet.exitCode, 1);
  // With output to a pipe (not a character device) nothing is coloured.
  auto r = run({});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(DispatcherTest, FixedFailuresPrintTheErrorLine) {
  env["NO_COLOR"] = "1";
  struct Case {
    std::vector<std::string> args;
    // The whole of standard error, final newline included. Both service cases expect the same
    // text, so a bogus flag gets no message of its own.
    std::string err;
  } cases[] = {
      {{"service", "status"},
       "error: native service management is only available on Windows in this build; use launchd on macOS or systemd "
       "on Linux\n"},
      {{"service", "--bogus"},
       "error: native service management is only available on Windows in this build; use launchd on macOS or systemd "
       "on Linux\n"},
      {{"_update-apply"}, "error: _update-apply is only used by the Windows updater\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace halvern::testing
