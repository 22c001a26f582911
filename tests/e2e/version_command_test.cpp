// `version` as a user sees it: plain, without colours and on a terminal.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace halvern::testing {
namespace {

// Each test gets its own home and server. `run()` starts the built binary in place and reads `env`
// at the call, so a test must change `env` first.
class VersionCommandTest : public ::testing::Test {
 protected:
  TempDir home;
  Env env = isolatedEnv(home);
  DevServer server;

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), halvernBinary());
    return runProcess(args, env);
  }
};

TEST_F(VersionCommandTest, PrintsClientAndLatestVersion) {
  env["NO_COLOR"] = "1";
  // Sets what the server announces. The value is printed unchanged, "v" included, whereas the
  // blank one posted later shows as "unknown".
  server.testRequest("POST", "/_test/version", R"({"latest_version":"v0.3.16"})");
  auto r = run({"version", "--server", server.apiURL()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Halvern Version\nClient: 0.3.15\nLatest: v0.3.16\n");
  EXPECT_EQ(r.err, "");  // the version warning is not run by `version`
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/config/Halvern/private_state.json"));

  server.testRequest("POST", "/_test/version", R"({"latest_version":"  ","stun_servers":[]})");
  r = run({"version", "--server", server.apiURL()});
  EXPECT_EQ(r.out, "Halvern Version\nClient: 0.3.15\nLatest: unknown\n");
}

// A failed check costs only the "Latest:" line: the client version is still printed, the exit code
// stays 0 and the reason goes to stderr.
TEST_F(VersionCommandTest, ServerFailuresAreNoticesNotErrors) {
  env["NO_COLOR"] = "1";
  struct Case {
    const char* name;
    std::string force;
    std::string err;
  } cases[] = {
      {"unreachable", "", "version check failed: Get \"http://127.0.0.1:1/v1/version\": "},
      {"status 503", R"({"path":"/v1/version","status":503,"body":"maintenance\n"})",
       "version check failed: maintenance\n"},
      {"not json", R"({"path":"/v1/version","status":200,"body":"<html>"})", "version check failed: "},
  };
  for (const auto& c : cases) {
    // An empty `force` means the case uses an address where nothing listens. The others post the
    // forced answer before the command runs.
    std::string url = c.force.empty() ? "http://127.0.0.1:1" : server.apiURL();
    if (!c.force.empty()) server.testRequest("POST", "/_test/force", c.force);
    auto r = run({"version", "--server", url});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, "Halvern Version\nClient: 0.3.15\n") << c.name;
    // Only the start is compared, because the rest of a connection or parse error is left open by
    // the expected text.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.name << ": " << r.err;
  }
}

TEST_F(VersionCommandTest, FlagErrorsFail) {
  env["NO_COLOR"] = "1";
  // No server is given: the flag error ends the command before any output, and unlike a server
  // failure it exits with 1.
  auto r = run({"version", "--bogus"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: flag provided but not defined: -bogus\n");
}

TEST_F(VersionCommandTest, ColoursOnATerminalAndNoneWithNoColor) {
  std::vector<std::string> argv = {halvernBinary(), "version", "--server", "http://127.0.0.1:1"};
  // NO_COLOR is not set yet, unlike in the other tests, so the terminal alone decides. "38;5;N"
  // picks colour N of the 256-colour palette, and "0m" resets it.
  auto r = runInPty(argv, env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "\x1b[38;5;46mHalvern Version\x1b[0m\n"
            "\x1b[38;5;120mClient:\x1b[0m 0.3.15\n");
  std::string head = "\x1b[38;5;154mversion check failed: ";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  // Five characters: the newline and the four of the reset sequence, which comes after the line
  // break.
  EXPECT_EQ(r.err.substr(r.err.size() - 5), "\n\x1b[0m");

  // Still a terminal, so only the variable can be what turns the colours off.
  env["NO_COLOR"] = "1";
  r = runInPty(argv, env);
  EXPECT_EQ(r.out, "Halvern Version\nClient: 0.3.15\n");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace halvern::testing
