// The remembered menu values: file format, cleaning, load, save and reset.
#include "menu/menu_preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern {
namespace {

// Saves, loads and resets a real file in a temporary config directory, and checks both its exact
// bytes and the values that come back. Tests either save through the API and read the raw text, or
// plant raw text with writeFile and see what loading makes of it. Saving and resetting return an
// error object that is false on success, so ASSERT_FALSE there means it worked, while a load
// result is true on success.
class MenuPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // path() expects the file under XDG_CONFIG_HOME, so no inherited APPDATA value is left to
    // influence the run.
    env.unset("APPDATA");
    env.set("XDG_CONFIG_HOME", dir.path());
  }
  std::string path() { return dir.path() + "/Halvern/menu_state.json"; }
  void writeFile(const std::string& text) {
    // An ofstream creates the file but not its parent directory. A failed assertion here returns
    // from this helper only, not from the calling test.
    ASSERT_FALSE(makeDirectories(dir.path() + "/Halvern"));
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // caller loads it.
    std::ofstream(path()) << text;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(MenuPreferencesTest, NoFileLoadsEmptyAndTheFirstSaveCreatesIt) {
  auto loaded = loadMenuPreferences();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->HTTP.LocalPort.empty());
  ASSERT_FALSE(saveMenuPreferences(*loaded));
  // All four sections are written even when empty, and there is no newline after the last brace.
  EXPECT_EQ(*readWholeFile(path()), "{\n  \"connect\": {},\n  \"http\": {},\n  \"tcp\": {},\n  \"serve\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MenuPreferencesTest, SavesOnlyFilledKeysInFieldOrderAndReadsThemBack) {
  MenuPreferences prefs;
  prefs.Connect = {"127.0.0.1:10000", "relay", "plain", "/etc/halvern.yaml"};
  prefs.HTTP.LocalPort = "8080";
  prefs.TCP = {"::1", "22", "dynamic"};
  prefs.Serve.MeterMode = "off";
  ASSERT_FALSE(saveMenuPreferences(prefs));
  EXPECT_EQ(
      *readWholeFile(path()),
      "{\n  \"connect\": {\n    \"listen\": \"127.0.0.1:10000\",\n    \"connection_mode\": \"relay\",\n"
      "    \"meter_mode\": \"plain\",\n    \"config_path\": \"/etc/halvern.yaml\"\n  },\n"
      "  \"http\": {\n    \"local_port\": \"8080\"\n  },\n"
      "  \"tcp\": {\n    \"local_host\": \"::1\",\n    \"local_port\": \"22\",\n    \"access_mode\": \"dynamic\"\n"
      "  },\n  \"serve\": {\n    \"meter_mode\": \"off\"\n  }\n}");
  auto loaded = loadMenuPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Connect.ConfigPath, "/etc/halvern.yaml");
  EXPECT_EQ(loaded->TCP.LocalHost, "::1");
  EXPECT_EQ(loaded->Serve.MeterMode, "off");
}

TEST_F(MenuPreferencesTest, SaveCleansACopyAndLeavesTheCallersValues) {
  MenuPreferences prefs;
  // 99999 is above 65535, the highest port, so the saved copy gets an empty value while prefs
  // keeps the text.
  prefs.HTTP.LocalPort = "99999";
  prefs.HTTP.AccessMode = " Public ";
  ASSERT_FALSE(saveMenuPreferences(prefs));
  EXPECT_EQ(prefs.HTTP.LocalPort, "99999");
  auto loaded = loadMenuPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->HTTP.LocalPort, "");
  EXPECT_EQ(loaded->HTTP.AccessMode, "public");
}

TEST_F(MenuPreferencesTest, LoadingCleansEachValueByItsRule) {
  // A value that breaks its rule becomes empty without failing the load: "everyone" is not an
  // access mode, "70000" is too high and "abc" is no number. Usable ones are trimmed, and the
  // modes are lowercased too, so "Allowlist " gives "allowlist". The unknown section is ignored.
  writeFile(R"({"http": {"access_mode": "Allowlist ", "local_port": " 8080 "},
               "tcp": {"access_mode": "everyone", "local_port": "70000", "local_host": "  db.local "},
               "serve": {"local_port": "abc", "meter_mode": "PLAIN"},
               "connect": {"connection_mode": "Direct", "listen": " 127.0.0.1:1 "},
               "unknown": {"x": 1}})");
  auto loaded = loadMenuPreferences();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->HTTP.AccessMode, "allowlist");
  EXPECT_EQ(loaded->HTTP.LocalPort, "8080");
  EXPECT_EQ(loaded->TCP.AccessMode, "");
  EXPECT_EQ(loaded->TCP.LocalPort, "");
  EXPECT_EQ(loaded->TCP.LocalHost, "db.local");
  EXPECT_EQ(loaded->Serve.LocalPort, "");
  EXPECT_EQ(loaded->Serve.MeterMode, "plain");
  EXPECT_EQ(loaded->Connect.ConnectionMode, "direct");
  EXPECT_EQ(loaded->Connect.Listen, "127.0.0.1:1");
}

TEST_F(MenuPreferencesTest, NullDecodesToEmptyValues) {
  writeFile("null");
  auto loaded = loadMenuPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Connect.Listen.empty());
}

TEST_F(MenuPreferencesTest, ABrokenFileIsAnErrorAndStaysAsItWas) {
  // Wrong JSON types fail the whole load instead of being cleaned: the port 8080 without quotes is
  // an error, although the text "8080" is accepted.
  for (const char* text : {"not json", R"({"http": {"local_port": 8080}})", "[1]", R"({"tcp": "x"})"}) {
    writeFile(text);
    auto loaded = loadMenuPreferences();
    EXPECT_FALSE(loaded) << text;
    EXPECT_EQ(*readWholeFile(path()), text);
  }
}

TEST_F(MenuPreferencesTest, ResetDeletesTheFileAndSucceedsTwice) {
  ASSERT_FALSE(saveMenuPreferences(MenuPreferences{}));
  EXPECT_FALSE(resetMenuPreferences());
  EXPECT_FALSE(fileStatus(path()));
  EXPECT_FALSE(resetMenuPreferences());
}

TEST(SanitizeChoiceTest, TrimsLowersAndKeepsOnlyAllowedValues) {
  EXPECT_EQ(sanitizeChoice(" Relay ", {"auto", "direct", "relay"}), "relay");
  EXPECT_EQ(sanitizeChoice("rel", {"auto", "direct", "relay"}), "");
  // The port is checked as a number but returned as trimmed text, so the leading zeros of "0022"
  // survive.
  EXPECT_EQ(sanitizePortText(" 0022 "), "0022");
  EXPECT_EQ(sanitizePortText("0"), "");
}

}  // namespace
}  // namespace halvern
