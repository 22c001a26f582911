// The per-user files: locations, formats, permissions, atomic replacement,
// option resolution and the derived keys and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "state/config_file.hpp"
#include "state/options.hpp"
#include "state/paths.hpp"
#include "state/private_state.hpp"
#include "state/session_state.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern {
namespace {

// Points every path at a fresh directory for one test.
class StateFilesTest : public ::testing::Test {
 protected:
  // APPDATA takes precedence over XDG_CONFIG_HOME, so leaving it set would send the tests to a
  // real directory.
  void SetUp() override {
    env.unset("APPDATA");
    env.set("XDG_CONFIG_HOME", dir.path());
  }
  // Dereferences without a check, so the file must already exist.
  std::string read(const std::string& path) { return *readWholeFile(path); }
  void write(const std::string& path, const std::string& data) {
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_FALSE(makeDirectories(parentDirectory(path)));
    std::ofstream(path) << data;
  }
  static mode_t modeOf(const std::string& path) {
    // Zeroed so that a failed stat yields mode 0, which no expected mode matches.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Declared before env, so the directory is removed only after env has been destroyed.
  testing::TempDir dir;
  testing::ScopedEnv env;
};

// Removes one variable after another to show the order: APPDATA, then XDG_CONFIG_HOME, then
// .config under HOME.
TEST_F(StateFilesTest, BaseDirectoryOrder) {
  EXPECT_EQ(*configPath(), dir.path() + "/Halvern/config.json");
  env.set("APPDATA", "/tmp/x");
  EXPECT_EQ(*configPath(), "/tmp/x/Halvern/config.json");
  env.unset("APPDATA");
  // A relative path is an error; it does not fall through to HOME.
  env.set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(configPath().error().message(), "path in $XDG_CONFIG_HOME is relative");
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(*configPath(), "/home/someone/.config/Halvern/config.json");
  env.unset("HOME");
  EXPECT_EQ(configPath().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(StateFilesTest, ConfigRoundTripFormatAndOwnerOnly) {
  ASSERT_FALSE(saveConfig("https://api.example.test", "tok<en>"));
  std::string path = *configPath();
  EXPECT_EQ(read(path), "{\n  \"server\": \"https://api.example.test\",\n  \"token\": \"tok\\u003cen\\u003e\"\n}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(parentDirectory(path)), 0755u);
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Token, "tok<en>");

  // An older file with wider permissions becomes owner-only on the next save.
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(saveConfig("", "t2"));
  EXPECT_EQ(modeOf(path), 0600u);
  // An empty saved server is replaced by the default on loading.
  EXPECT_EQ(loadConfig()->Server, defaultServerURL());

  ASSERT_FALSE(deleteConfig());
  ASSERT_FALSE(deleteConfig());  // a missing file is success
  EXPECT_EQ(loadConfig()->Server, defaultServerURL());
  EXPECT_EQ(loadConfig()->Token, "");
}

// Twenty saves over the same file must leave a single entry, so each temporary file has to be
// renamed or removed.
TEST_F(StateFilesTest, SaveLeavesNoTemporaryFilesBehind) {
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(saveConfig("https://s", "t" + std::to_string(i)));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/Halvern")) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "config.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(StateFilesTest, CorruptConfigIsReportedAndNotOverwrittenByReads) {
  std::string path = *configPath();
  write(path, "{not json");
  Options flags;
  auto r = resolveOptions(flags);
  // A damaged file must surface as an error, because falling back to defaults would hide the lost
  // login.
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(read(path), "{not json");
  // Valid JSON, but the server is a number, which is refused as well.
  write(path, R"({"server": 5, "token": "x"})");
  EXPECT_FALSE(loadConfig());
}

TEST_F(StateFilesTest, ResolveOptions) {
  write(*configPath(), R"({"server": "", "token": " x ", "extra": 1})");
  // Flags win over the file, and trailing slashes are cut from them. The flag "/" becomes empty
  // that way and so selects the default server.
  struct Case {
    Options flags;
    std::string server, token;
  } cases[] = {
      {{}, defaultServerURL(), " x "},
      {{"https://a.test///", ""}, "https://a.test", " x "},
      {{"/", "override"}, defaultServerURL(), "override"},
  };
  for (const auto& c : cases) {
    auto r = resolveOptions(c.flags);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->effective.Server, c.server);
    EXPECT_EQ(r->effective.Token, c.token);
    // The saved part mirrors the file even when a flag overrides the token, and the token's spaces
    // are kept.
    EXPECT_EQ(r->saved.Token, " x ");
  }
  write(*configPath(), R"({"server": "https://saved.test/", "token": ""})");
  // A server from the file keeps its trailing slash; only the flag is trimmed.
  EXPECT_EQ(resolveOptions({})->effective.Server, "https://saved.test/");
}

TEST_F(StateFilesTest, SessionRecords) {
  std::string key = makeSessionFileKey("abc", {"http", "demo"});
  // No record yet is the normal first run and gives an empty ID, not an error.
  EXPECT_EQ(*loadSessionID(key), "");
  ASSERT_FALSE(saveSessionID(key, "  sess-1\n"));
  EXPECT_EQ(read(*sessionStatePath(key)), "{\n  \"session_id\": \"sess-1\"\n}");
  EXPECT_EQ(modeOf(*sessionStatePath(key)), 0600u);
  // Written by hand to bypass the trimming on save, which shows that loading trims as well.
  write(*sessionStatePath(key), "{\"session_id\": \" spaced\\n\"}");
  EXPECT_EQ(*loadSessionID(key), "spaced");
  write(*sessionStatePath(key), "garbage");
  EXPECT_FALSE(loadSessionID(key));
  ASSERT_FALSE(deleteSessionID(key));
  // Deleting a record that is already gone counts as success.
  ASSERT_FALSE(deleteSessionID(key));
}

TEST_F(StateFilesTest, PrivateState) {
  auto empty = loadPrivateState();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MachineID, "");
  EXPECT_EQ(empty->LastVersionCheckAt, 0);
  ASSERT_FALSE(savePrivateState({"m-1", 1700000000, "0.3.16"}));
  EXPECT_EQ(read(*privateStatePath()),
            "{\n  \"machine_id\": \"m-1\",\n  \"last_version_check_at\": 1700000000,\n"
            "  \"last_version_check_value\": \"0.3.16\"\n}");
  auto back = loadPrivateState();
  EXPECT_EQ(back->LastVersionCheckValue, "0.3.16");
  // An array is valid JSON but not an object, so loading must fail rather than return an empty
  // state.
  write(*privateStatePath(), "[1,2]");
  EXPECT_FALSE(loadPrivateState());
}

TEST(SessionFileKeyTest, TrimsAndSeparatesParts) {
  EXPECT_EQ(makeSessionFileKey(" abc ", {"http", "demo"}), makeSessionFileKey("abc", {"http", " demo"}));
  // Without a separator between the parts, "a" + "bc" and "ab" + "c" would hash the same text and
  // share one file.
  EXPECT_NE(makeSessionFileKey("t", {"a", "bc"}), makeSessionFileKey("t", {"ab", "c"}));
  // SHA-256 of "abc" alone.
  EXPECT_EQ(makeSessionFileKey("abc", {}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(makeSessionFileKey("abc", {}).size(), 64u);
}

// A leading "api." and any port are dropped, while other host names are kept whole. Text that
// parses but has no host gives an empty domain; text that does not parse as a URL gives the
// built-in one.
TEST(DomainFromServerTest, Cases) {
  struct Case {
    const char* server;
    std::string domain;
  } cases[] = {
      {"https://api.example.com", "example.com"},
      {"https://api.example.com:8443/x", "example.com"},
      {"https://api.", ""},
      {"https://relay.example.com:8443", "relay.example.com"},
      {"http://[::1]:8080", "::1"},
      {"not a url", ""},
      {"http://[::1", builtinPublicDomain()},
      {"://x", builtinPublicDomain()},
      {"http://host:port", builtinPublicDomain()},
  };
  for (const auto& c : cases) EXPECT_EQ(domainFromServer(c.server), c.domain) << c.server;
}

TEST(DefaultClientLabelTest, HostAndPid) {
  std::string label = defaultClientLabel();
  std::string suffix = "-" + std::to_string(::getpid());
  // Requires something before the suffix, and keeps the subtraction below from wrapping around.
  ASSERT_GT(label.size(), suffix.size());
  EXPECT_EQ(label.substr(label.size() - suffix.size()), suffix);
}

}  // namespace
}  // namespace halvern
