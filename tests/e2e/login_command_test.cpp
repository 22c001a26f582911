// `login` and `logout` as a user runs them on Linux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace halvern::testing {
namespace {

// The tests run the real binary as a child process and judge it by its exit code, its two output
// streams and the config file it leaves behind. Each test gets its own temporary home, so saved
// credentials pass from one command to the next within a test but not between tests. The expected
// texts are compared in full in most places, so rewording a message means changing it here too.
class LoginCommandTest : public ::testing::Test {
 protected:
  TempDir home;
  // env and config are initialised from home, so home has to stay declared above them.
  Env env = isolatedEnv(home);
  std::string config = home.path() + "/config/Halvern/config.json";

  // Without colour codes the expected output can be written as plain text; ColouredOnATerminal
  // takes this setting out again.
  void SetUp() override { env["NO_COLOR"] = "1"; }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), halvernBinary());
    return runProcess(args, env);
  }
  json::value saved() { return parseJSON(readWholeFile(config).value()).value(); }
  // Creates the directory first because an ofstream does not. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the next command starts.
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(home.path() + "/config/Halvern");
    std::ofstream(config) << text;
  }
};

TEST_F(LoginCommandTest, SavesNormalisedCredentials) {
  // The rows run in order against one config file, and rows two and three rely on the server saved
  // before them. In the first row the spaces around both values and the two trailing slashes of
  // the URL are dropped. An empty --server= counts as not given, and after -- the word --server is
  // taken as the token.
  struct Case {
    std::vector<std::string> args;
    std::string server, token;
  } cases[] = {
      {{"login", "  tok-1 ", "--server", " https://api.example.test// "}, "https://api.example.test", "tok-1"},
      {{"login", "tok-2"}, "https://api.example.test", "tok-2"},  // the saved server stays
      {{"login", "tok-3", "--server="}, "https://api.example.test", "tok-3"},
      {{"login", "--", "--server"}, "https://api.example.test", "--server"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "saved credentials to " + config + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(saved().at("server").as_string(), c.server);
    EXPECT_EQ(saved().at("token").as_string(), c.token);
  }
  // The mask keeps the permission bits and drops the file type; 0600 lets the owner alone read and
  // write the token.
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both logouts print the same line, whether or not there was a file to remove, and the extra
  // argument is ignored.
  auto r = run({"logout"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "removed saved Halvern credentials\n");
  EXPECT_FALSE(std::filesystem::exists(config));
  r = run({"logout", "extra"});  // no file: still success
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "removed saved Halvern credentials\n");
}

// The fresh home has no saved server to keep, so the built-in one is written to the file.
TEST_F(LoginCommandTest, FirstLoginUsesTheDefaultServer) {
  auto r = run({"login", "tok"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(saved().at("server").as_string(), HALVERN_DEFAULT_SERVER);
}

TEST_F(LoginCommandTest, FailuresChangeNothing) {
  writeConfig(R"({"server": "https://kept.example", "token": "old"})");
  // Shared by three rows: no token, two tokens, and an unknown flag.
  const std::string usage =
      "error: usage: halvern login <agent-token> [--server URL] [--sync-service-config] [--restart-service]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"login"}, usage},
      {{"login", "a", "b"}, usage},
      {{"login", "tok", "--verbose"}, usage},
      {{"login", "tok", "--server"}, "error: flag needs an argument: --server\n"},
      {{"login", "   "}, "error: agent token cannot be empty\n"},
      {{"login", "tok", "--restart-service"}, "error: --restart-service requires --sync-service-config\n"},
      {{"login", "tok", "--sync-service-config"},
       "error: Windows service credential synchronization is only available on Windows\n"},
      {{"login", "tok", "--sync-service-config", "--restart-service"},
       "error: Windows service credential synchronization is only available on Windows\n"},
  };
  // Comparing the file's text instead of its parsed values also catches a failed login that
  // rewrote the same credentials in another layout.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(readWholeFile(config).value(), R"({"server": "https://kept.example", "token": "old"})");
  }

  // A config that does not parse makes login fail instead of being replaced. Just the prefix of
  // the message is compared, which leaves the rest of the wording free.
  writeConfig("{not json");
  auto r = run({"login", "tok"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_EQ(readWholeFile(config).value(), "{not json");
}

TEST_F(LoginCommandTest, ColouredOnATerminal) {
  env.erase("NO_COLOR");
  auto r = runInPty({halvernBinary(), "login", "tok"}, env);
  EXPECT_EQ(r.exitCode, 0);
  // The newline lies inside the coloured span, with the reset after it.
  EXPECT_EQ(r.out, "\x1b[38;5;46msaved credentials to " + config + "\n\x1b[0m");
  r = runInPty({halvernBinary(), "logout"}, env);
  EXPECT_EQ(r.out, "\x1b[38;5;46mremoved saved Halvern credentials\n\x1b[0m");
}

TEST_F(LoginCommandTest, LoginStatusRemoveVersionLogout) {
  DevServer server;
  // Puts a tunnel into the server's list directly, so status, list and rm have one to work on
  // without a running agent.
  server.testRequest("POST", "/_test/tunnels",
                     R"({"http": [{"kind": "http", "id": "t_1", "status": "online"}], "tcp": []})");
  ASSERT_EQ(run({"login", "tok", "--server", server.apiURL()}).exitCode, 0);
  // From here on no command names a server or token; each takes both from the file login wrote.
  auto r = run({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Saved token: yes\nToken override: no\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HTTP tunnels: 1/5\n"), std::string::npos) << r.out;
  r = run({"list"});
  EXPECT_NE(r.out.find("[online] t_1\n"), std::string::npos) << r.out;
  r = run({"rm", "t_1"});
  EXPECT_EQ(r.out, "removed HTTP tunnel t_1\n");
  r = run({"version"});
  EXPECT_EQ(r.out, "Halvern Version\nClient: 0.3.15\nLatest: 0.3.15\n");
  EXPECT_EQ(run({"logout"}).exitCode, 0);
  // With the file gone there is no token left, so the command ends with this error.
  r = run({"rm", "--all"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no saved token found; run `halvern login <agent-token>` or pass --token\n");
}

}  // namespace
}  // namespace halvern::testing
