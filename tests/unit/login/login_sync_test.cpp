// The login core with a platform that has a background service: the hooks
// are replaced by a fake target and a fake restart.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "login/login_command.hpp"
#include "private/app_config.hpp"
#include "state/config_file.hpp"
#include "support/command_harness.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern {
namespace {

using testing::CommandHarness;
using testing::ScopedEnv;
using testing::TempDir;

// Each test runs the real login command against a temporary configuration directory and a
// temporary service file. Tests steer the outcome by changing target, discoverErr and restartErr,
// then look at the printed text, the two files and the recorded restarts.
class LoginSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("APPDATA");
    env.set("XDG_CONFIG_HOME", dir.path());
    env.set("NO_COLOR", "1");
    // The hooks are process-wide functions returned by reference, so their current values are kept
    // here for TearDown to put back. The update hook is saved but not replaced: unless a test
    // overrides it, the real rewrite runs.
    savedDiscover = discoverNativeServiceCredentialTarget();
    savedRestart = restartNativeService();
    savedUpdate = updateAppConfigCredentials();
    target = {true, true, true, yaml, ""};
    // Capturing this makes the fake read target and discoverErr when it is called, so a test can
    // change them between two logins.
    discoverNativeServiceCredentialTarget() = [this] { return DiscoveredTarget{target, discoverErr}; };
    restartNativeService() = [this](const std::string& path) {
      restarted.push_back(path);
      return restartErr;
    };
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // login reads it.
    std::ofstream(yaml) << "# service\nserver: https://old.example\ntoken: old\n";
  }
  // The fakes hold a pointer to this fixture, which is destroyed after the test. Leaving them
  // installed would let a later login call into a dead object.
  void TearDown() override {
    discoverNativeServiceCredentialTarget() = savedDiscover;
    restartNativeService() = savedRestart;
    updateAppConfigCredentials() = savedUpdate;
  }
  // Runs `login` with the arguments; returns the error text, standard output and standard error.
  struct Run {
    std::string err, out, stderrText;
  };
  // Output is captured only around the command, and both captures are ended before returning, so
  // login can be called several times in one test.
  Run login(std::vector<std::string> args) {
    CommandHarness h;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Error err = h.run(cmdLogin(h.env, std::move(args)));
    Run r;
    r.out = ::testing::internal::GetCapturedStdout();
    r.stderrText = ::testing::internal::GetCapturedStderr();
    r.err = err.message();
    return r;
  }
  std::string yamlText() { return readWholeFile(yaml).value(); }
  // A configuration that fails to load also gives an empty string, so comparing with "" alone does
  // not prove that loading worked.
  std::string savedToken() {
    auto c = loadConfig();
    return c ? c->Token : "";
  }

  TempDir dir;
  ScopedEnv env;
  // The initialiser uses dir, so dir has to stay declared before this member.
  std::string yaml = dir.file("halvern.yaml");
  NativeServiceCredentialTarget target;
  Error discoverErr, restartErr;
  std::vector<std::string> restarted;
  std::function<DiscoveredTarget()> savedDiscover;
  std::function<Error(const std::string&)> savedRestart;
  std::function<Error(const std::string&, const std::string&, const std::string&)> savedUpdate;
  std::string configJSON() { return dir.path() + "/Halvern/config.json"; }
};

// The trailing slash of the server argument is dropped before it is written, and the comment line
// in the service file survives. The restart hook receives the path of the service file, once.
TEST_F(LoginSyncTest, SyncRewritesTheServiceFileAndRestartsIt) {
  auto r = login({"new-tok", "--server", "https://new.example/", "--sync-service-config", "--restart-service"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "saved credentials to " + configJSON() + "\nupdated Windows service credentials in " + yaml + "\n");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(yamlText(), "# service\nserver: https://new.example\ntoken: new-tok\n");
  EXPECT_EQ(restarted, std::vector<std::string>{yaml});
  EXPECT_EQ(savedToken(), "new-tok");
}

TEST_F(LoginSyncTest, SyncWithoutRestartWarnsWhileTheServiceRuns) {
  auto r = login({"new-tok", "--server", "https://new.example", "--sync-service-config"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.stderrText,
            "warning: Windows service credentials were updated; restart the service to apply them (or rerun login "
            "with --restart-service)\n");
  EXPECT_TRUE(restarted.empty());
  // The same credentials again: nothing differs, nothing is rewritten or restarted.
  r = login({"new-tok", "--server", "https://new.example", "--sync-service-config", "--restart-service"});
  // The "updated" line is absent and the restart flag has no effect, because the service file
  // already holds these credentials.
  EXPECT_EQ(r.out, "saved credentials to " + configJSON() + "\n");
  EXPECT_EQ(r.stderrText, "");
  EXPECT_TRUE(restarted.empty());
}

// Without the sync flag, a problem with the service never fails the login: the error stays empty
// and the finding goes to standard error as a warning.
TEST_F(LoginSyncTest, WithoutSyncOnlyWarns) {
  auto r = login({"new-tok", "--server", "https://new.example"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.stderrText, "warning: Windows service configuration " + yaml +
                              " still has different credentials; rerun login with --sync-service-config\n");
  EXPECT_EQ(yamlText(), "# service\nserver: https://old.example\ntoken: old\n");

  // A configuration issue replaces the hint about differing credentials, although the file still
  // has the old token.
  target.ConfigIssue = "the service runs from a network drive";
  r = login({"new-tok"});
  EXPECT_EQ(r.stderrText, "warning: the service runs from a network drive\n");

  target = {true, false, false, "", ""};
  discoverErr = makeError("access denied");
  r = login({"new-tok"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.stderrText,
            "warning: saved login credentials, but could not inspect the Halvern Windows service: access denied\n");
}

// The order of work is login configuration, then service file, then restart. A failure in a later
// step does not undo the earlier ones, and the message tells how far the login got.
TEST_F(LoginSyncTest, FailuresAfterSavingKeepTheNewCredentials) {
  updateAppConfigCredentials() = [](const std::string&, const std::string&, const std::string&) {
    return makeError("disk full");
  };
  auto r = login({"tok-a", "--sync-service-config"});
  EXPECT_EQ(r.err,
            "saved credentials to " + configJSON() + ", but could not update Windows service configuration: disk full");
  EXPECT_EQ(savedToken(), "tok-a");

  // The real rewrite is put back so that this login gets past the service file and fails only at
  // the restart.
  updateAppConfigCredentials() = savedUpdate;
  restartErr = makeError("service did not start");
  r = login({"tok-b", "--sync-service-config", "--restart-service"});
  EXPECT_EQ(r.err, "credentials were updated, but the Windows service could not be restarted: service did not start");
  EXPECT_EQ(savedToken(), "tok-b");
  EXPECT_NE(yamlText().find("token: tok-b\n"), std::string::npos);
}

// With the sync flag, the service is checked before the login configuration is written, so a
// refusal leaves no token behind.
TEST_F(LoginSyncTest, SyncRefusedBeforeAnythingIsSaved) {
  std::ofstream(yaml) << "server: [broken\n";
  auto r = login({"tok", "--sync-service-config"});
  // Only the start is compared, as the rest is the parser's own description of the syntax error.
  EXPECT_TRUE(r.err.starts_with("inspect Windows service configuration " + yaml + ": parse " + yaml + ": ")) << r.err;
  // Calling value() here also requires that the configuration loads, which savedToken() would not
  // reveal.
  EXPECT_FALSE(loadConfig().value().Token.size());

  target = {true, false, false, "", ""};
  r = login({"tok", "--sync-service-config"});
  EXPECT_EQ(r.err, "the Halvern Windows service is not installed");
  EXPECT_EQ(savedToken(), "");
}

}  // namespace
}  // namespace halvern
