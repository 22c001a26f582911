// The daily version warning and the STUN list, against the stand-in server
// with a private state file in a temporary configuration directory.
#include "version/version_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "state/private_state.hpp"
#include "support/command_harness.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern {
namespace {

using testing::CommandHarness;
using testing::DevServer;
using testing::ScopedEnv;
using testing::TempDir;

class VersionWarningTest : public ::testing::Test {
 protected:
  // Points the configuration directory at the temporary one, so the state file is private to the
  // test, and replaces the clock with one that reads now. Tests move time simply by changing that
  // member.
  void SetUp() override {
    env.unset("APPDATA");
    env.set("XDG_CONFIG_HOME", dir.path());
    savedClock = versionCheckClock();
    versionCheckClock() = [this] { return now; };
  }
  // The replaced clock captures this, so it has to go before the fixture is destroyed.
  void TearDown() override { versionCheckClock() = savedClock; }

  void setLatest(const std::string& latest) {
    server.testRequest("POST", "/_test/version", encodeJSON(json::object{{"latest_version", latest}}));
  }
  // Runs the warning; returns what it wrote to standard error.
  std::string warn() {
    ::testing::internal::CaptureStderr();
    h.run(maybeWarnVersion(h.env, server.apiURL(), "tok"));
    return ::testing::internal::GetCapturedStderr();
  }
  int versionRequests() {
    auto all = parseJSON(server.testRequest("GET", "/_test/requests"));
    int n = 0;
    // Each comparison adds 0 or 1. The whole target must match, so only version requests without a
    // query are counted.
    for (const auto& r : all->as_array()) n += r.at("target").as_string() == "/v1/version";
    return n;
  }
  // value() requires a readable state file, so this cannot be used once a test has corrupted it.
  PrivateState state() { return loadPrivateState().value(); }

  TempDir dir;
  ScopedEnv env;
  DevServer server;
  CommandHarness h;
  std::int64_t now = 1'700'000'000;
  std::function<std::int64_t()> savedClock;
};

TEST_F(VersionWarningTest, ChecksAtMostOnceADay) {
  // savePrivateState returns an error that tests false on success. The saved time of 0 makes the
  // first check due at once.
  ASSERT_FALSE(savePrivateState(PrivateState{"machine-1", 0, ""}));
  setLatest("v0.3.16");
  EXPECT_EQ(warn(), "Halvern v0.3.16 is available; this client is 0.3.15\n");
  EXPECT_EQ(versionRequests(), 1);
  EXPECT_EQ(state().LastVersionCheckAt, now);
  EXPECT_EQ(state().LastVersionCheckValue, "v0.3.16");
  // The check rewrites the state file, and the machine ID in it must survive.
  EXPECT_EQ(state().MachineID, "machine-1");

  // One second short of the interval: nothing is sent and nothing is printed, although a newer
  // version is on record.
  now += kVersionCheckIntervalSeconds - 1;
  EXPECT_EQ(warn(), "");  // the saved value is not consulted between checks
  EXPECT_EQ(versionRequests(), 1);

  // Exactly one interval after the last check, the next one is due.
  now += 1;
  setLatest("0.3.17");
  EXPECT_EQ(warn(), "Halvern 0.3.17 is available; this client is 0.3.15\n");
  EXPECT_EQ(versionRequests(), 2);
  EXPECT_EQ(state().LastVersionCheckValue, "0.3.17");
}

// Without a state file the check runs at once, and its result is saved even though there is
// nothing to warn about.
TEST_F(VersionWarningTest, FirstRunWritesTheStateFile) {
  setLatest("0.3.15");
  EXPECT_EQ(warn(), "");
  EXPECT_EQ(state().LastVersionCheckAt, now);
  EXPECT_EQ(state().LastVersionCheckValue, "0.3.15");
}

TEST_F(VersionWarningTest, SameOrDevVersionGivesNoWarning) {
  for (const char* latest : {"v0.3.15", "dev", "0.3.14", ""}) {
    setLatest(latest);
    EXPECT_EQ(warn(), "") << latest;
    // Makes the next round due, so each of the four values is really fetched and silence cannot
    // come from a skipped check.
    now += kVersionCheckIntervalSeconds;
  }
  EXPECT_EQ(versionRequests(), 4);
}

TEST_F(VersionWarningTest, FailedCheckIsRetriedOnTheNextCommand) {
  // A recognisable old time and value, to show that a failed check overwrites neither.
  ASSERT_FALSE(savePrivateState(PrivateState{"m", 100, "0.3.1"}));
  for (const char* force : {R"({"path":"/v1/version","status":500,"body":"down"})",
                            R"({"path":"/v1/version","status":200,"body":"not json"})"}) {
    // Each forced reply is used up by one request. The clock never moves in this test, so the
    // later requests show that a failure does not start a new waiting period.
    server.testRequest("POST", "/_test/force", force);
    EXPECT_EQ(warn(), "");
    EXPECT_EQ(state().LastVersionCheckAt, 100);
    EXPECT_EQ(state().LastVersionCheckValue, "0.3.1");
  }
  setLatest("0.4.0");
  EXPECT_EQ(warn(), "Halvern 0.4.0 is available; this client is 0.3.15\n");
  EXPECT_EQ(versionRequests(), 3);
}

TEST_F(VersionWarningTest, ClockSetBackSuppressesChecksAndACorruptStateFileIsSilent) {
  // The last check lies 1000 seconds ahead of the clock, so the next is due only 1000 seconds plus
  // one interval from now.
  ASSERT_FALSE(savePrivateState(PrivateState{"m", now + 1000, "0.3.15"}));
  EXPECT_EQ(warn(), "");
  now += 1000 + kVersionCheckIntervalSeconds - 1;
  EXPECT_EQ(warn(), "");
  EXPECT_EQ(versionRequests(), 0);
  now += 1;
  EXPECT_EQ(warn(), "");
  EXPECT_EQ(versionRequests(), 1);

  std::ofstream(dir.path() + "/Halvern/private_state.json") << "{broken";
  // Far past the interval, so a check would be due: it is the unreadable state that stops the
  // command before it asks the server.
  now += 10 * kVersionCheckIntervalSeconds;
  EXPECT_EQ(warn(), "");
  EXPECT_EQ(versionRequests(), 1);
}

TEST_F(VersionWarningTest, StunServersPreferTheConfiguredList) {
  server.testRequest("POST", "/_test/version",
                     R"({"latest_version":"0.3.15","stun_servers":["stun.example:3478","10.0.0.1"]})");
  using List = std::vector<std::string>;
  // A configured list is returned as it is, without a request to the server.
  EXPECT_EQ(h.run(serverStunServers(h.env, server.apiURL(), "", {"mine:1"})), List{"mine:1"});
  EXPECT_EQ(versionRequests(), 0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(h.run(serverStunServers(h.env, server.apiURL(), "", {})), (List{"stun.example:3478", "10.0.0.1"}));
  server.testRequest("POST", "/_test/force", R"({"path":"/v1/version","status":502,"body":"bad"})");
  // A failed reply gives an empty list and not an error, so callers must cope with having no STUN
  // servers.
  EXPECT_EQ(h.run(serverStunServers(h.env, server.apiURL(), "", {})), List{});
}

}  // namespace
}  // namespace halvern
