/*
 * Checks the login helpers directly: turning command arguments into a server, a token and two
 * flags, and deciding whether a service configuration already holds given credentials or may take
 * new ones. The tables pair an input with the expected result or message, and a loop in each test
 * runs the rows. A row prepares its own input, so rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include "login/login_command.hpp"
#include "login/native_service.hpp"

namespace halvern {
namespace {

TEST(LoginArgsTest, Parses) {
  struct Case {
    std::vector<std::string> args;
    std::string server, token;
    bool sync, restart;
  } cases[] = {
      {{"tok"}, "", "tok", false, false},
      {{"--server", "https://a", "tok"}, "https://a", "tok", false, false},
      {{"tok", "-server=https://b", "--server=https://c"}, "https://c", "tok", false, false},
      {{"tok", "--server="}, "", "tok", false, false},
      {{"--restart-service", "tok", "--sync-service-config"}, "", "tok", true, true},
      {{"--", "--server"}, "", "--server", false, false},
      {{"--server", "--", "tok"}, "--", "tok", false, false},
  };
  for (const auto& c : cases) {
    auto r = parseLoginCommandArgs(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().message();
    EXPECT_EQ(r->server, c.server);
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->sync, c.sync);
    EXPECT_EQ(r->restart, c.restart);
  }
}

// A missing or second token and an unknown flag give the usage line. A server flag at the very end
// has its own message, which repeats the dashes as typed.
TEST(LoginArgsTest, Errors) {
  const std::string usage =
      "usage: halvern login <agent-token> [--server URL] [--sync-service-config] [--restart-service]";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, usage},
      {{"a", "b"}, usage},
      {{"tok", "--bogus"}, usage},
      {{"--sync-service-config"}, usage},
      {{"tok", "--server"}, "flag needs an argument: --server"},
      {{"tok", "-server"}, "flag needs an argument: -server"},
  };
  for (const auto& c : cases) {
    auto r = parseLoginCommandArgs(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(NativeServiceTest, MatchingAndValidation) {
  AppConfig config;
  config.Server = " https://api.example/ ";
  config.Token = " tok ";
  // Surrounding blanks and trailing slashes are ignored on both sides, while letter case still
  // counts.
  EXPECT_TRUE(appConfigCredentialsMatch("https://api.example//", "tok", config));
  EXPECT_FALSE(appConfigCredentialsMatch("https://API.example", "tok", config));
  EXPECT_FALSE(appConfigCredentialsMatch("https://api.example", "tok2", config));

  using T = NativeServiceCredentialTarget;
  // The first unmet condition decides the message: the empty target also lacks an installation and
  // a path, yet only the platform is reported.
  struct Case {
    T target;
    std::string error;
  } cases[] = {
      {T{}, "Windows service credential synchronization is only available on Windows"},
      {T{true, false, false, "/c.yaml", ""}, "the Halvern Windows service is not installed"},
      {T{true, true, false, "/c.yaml", "config is on a removable drive"}, "config is on a removable drive"},
      {T{true, true, false, "", ""}, "the installed Halvern service does not specify a YAML configuration file"},
      {T{true, true, false, "conf/h.yaml", ""},
       "the installed Halvern service uses a relative configuration path \"conf/h.yaml\"; reinstall it with an "
       "absolute --config path"},
      {T{true, true, true, "/etc/halvern.yaml", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validateNativeServiceSyncTarget(c.target).message(), c.error);
}

}  // namespace
}  // namespace halvern
