// The service configuration file: decoding, the search order, loading and
// the precedence of credentials.
#include "private/app_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_env.hpp"
#include "core/strings.hpp"
#include "state/config_file.hpp"

// GCC 12 warns about designated initializers that leave members defaulted.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halvern {
namespace {

// Follows the configuration from YAML text to the server and token finally used. Decoding keeps
// values as written or fails with a YAMLDecodeError; the search picks a file from an explicit
// path, the executable's directory or the base directory; loading joins the two. Resolving then
// merges flags, file, saved credentials and the default server, and only there are slashes and
// blanks stripped. The search tests pass in the executable path and base directory, so they do not
// depend on where the test binary lies.
TEST(AppConfigDecodeTest, ReadsEveryField) {
  auto config = decodeAppConfig(R"(
server: https://api.example.test//
token: " tok "
machine: {id: m-1, name: laptop}
connect:
  listen: 127.0.0.1:10000
  connection_mode: relay
defaults:
  meter: plain
  stun_servers: [stun.example.test, "10.0.0.1:3478"]
unknown_key: [1, 2]
services:
  - name: ssh
    local_port: 22
  - id: fixed
    name: web
    protocol: HTTP
    local_host: ::1
    local_port: 8080
    visibility: public
    local_url: http://localhost:8080
    subdomain: app
    access: allowlist
    allow: [10.0.0.0/8, 192.0.2.1]
    insecure_local_tls: true
)");
  ASSERT_TRUE(config) << config.error().message();
  // Decoding does not normalise: the double slash, the blanks around the token and the upper-case
  // HTTP further down all survive.
  EXPECT_EQ(config->Server, "https://api.example.test//");
  EXPECT_EQ(config->Token, " tok ");
  EXPECT_EQ(config->Machine.ID, "m-1");
  EXPECT_EQ(config->Machine.Name, "laptop");
  EXPECT_EQ(config->Connect.Listen, "127.0.0.1:10000");
  EXPECT_EQ(config->Connect.ConnectionMode, "relay");
  EXPECT_EQ(config->Defaults.Meter, "plain");
  EXPECT_EQ(config->Defaults.StunServers, (std::vector<std::string>{"stun.example.test", "10.0.0.1:3478"}));
  ASSERT_EQ(config->Services.size(), 2u);
  // Comparing the whole entry also proves that keys left out of the YAML keep their default
  // values.
  EXPECT_EQ(config->Services[0], (PrivateServiceEntry{.Name = "ssh", .LocalPort = 22}));
  const auto& web = config->Services[1];
  EXPECT_EQ(web.ID, "fixed");
  EXPECT_EQ(web.Protocol, "HTTP");
  EXPECT_EQ(web.LocalHost, "::1");
  EXPECT_EQ(web.LocalPort, 8080);
  EXPECT_EQ(web.Visibility, "public");
  EXPECT_EQ(web.LocalURL, "http://localhost:8080");
  EXPECT_EQ(web.Subdomain, "app");
  EXPECT_EQ(web.Access, "allowlist");
  EXPECT_EQ(web.Allow, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_TRUE(web.InsecureLocalTLS);
}

TEST(AppConfigDecodeTest, EmptyAndNullDocumentsAreEmptyConfigs) {
  // An absent document, an explicit null and keys without a value all leave the defaults in place.
  for (const char* text : {"", "# only a comment\n", "~\n", "server:\nservices:\n"}) {
    auto config = decodeAppConfig(text);
    ASSERT_TRUE(config) << text;
    EXPECT_TRUE(config->Server.empty());
    EXPECT_TRUE(config->Services.empty());
  }
}

TEST(AppConfigDecodeTest, WrongTypesAndGarbageAreDecodeErrors) {
  // There is no conversion between types: "22" in quotes is a string and so not a port, 1.5 is not
  // whole, and 99999999999 does not fit a 32-bit int. The document itself must be a mapping, and
  // an alias inside its own anchor is refused instead of being followed forever.
  const char* cases[] = {
      "server: [a, b]\n",
      "token: {a: 1}\n",
      "machine: laptop\n",
      "services: {name: ssh}\n",
      "services: [ssh]\n",
      "services:\n  - local_port: abc\n",
      "services:\n  - local_port: \"22\"\n",
      "services:\n  - local_port: 99999999999\n",
      "services:\n  - local_port: 1.5\n",
      "services:\n  - allow: 10.0.0.1\n",
      "services:\n  - allow: [[1]]\n",
      "services:\n  - insecure_local_tls: maybe\n",
      "defaults: {stun_servers: {a: b}}\n",
      "connect: [1]\n",
      "just a scalar\n",
      "- a\n- b\n",
      "{{{\n",
      "services: &x [*x]\n",
      "\t- tab\n",
  };
  for (const char* text : cases) {
    auto config = decodeAppConfig(text);
    ASSERT_FALSE(config) << text;
    // Callers tell bad content from read failures by this type, so each case must carry it and not
    // just the text prefix.
    EXPECT_NE(errorAs<YAMLDecodeError>(config.error()), nullptr) << text;
    EXPECT_TRUE(startsWith(config.error().message(), "yaml: ")) << config.error().message();
  }
}

TEST(AppConfigDecodeTest, ErrorNamesTheLine) {
  auto config = decodeAppConfig("server: x\nservices:\n  - name: a\n    local_port: abc\n");
  ASSERT_FALSE(config);
  // Lines count from 1 and the value's own line is reported: local_port is on the fourth.
  EXPECT_EQ(config.error().message(), "yaml: line 4: cannot unmarshal `abc` into int");
}

class FindAppConfigTest : public ConfigEnvTest {
 protected:
  // Kept apart from the base directory, so a returned path shows which of the two places it came
  // from.
  testing::TempDir exeDir;
  // Only a path: no test creates this file, and the search needs just its directory.
  std::string exe() const { return exeDir.file("halvern"); }
};

TEST_F(FindAppConfigTest, SearchOrder) {
  std::string beside = exeDir.file("halvern.yaml");
  std::string inBase = clientFile("halvern.yaml");
  // Passed as a Result so that a failed lookup of the base directory can be handed in too, as the
  // last step does.
  Result<std::string> baseDir(base.path());

  // Finding nothing is a success with found false and an empty path, not an error.
  auto none = findAppConfigPathFrom("", exe(), baseDir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_EQ(none->path, "");

  writeFile(inBase, "");
  // A blank explicit path counts as none, so the search runs.
  auto fromBase = findAppConfigPathFrom("  ", exe(), baseDir);
  ASSERT_TRUE(fromBase);
  EXPECT_TRUE(fromBase->found);
  EXPECT_EQ(fromBase->path, inBase);

  // Unknown executable path: only the base directory is searched.
  auto noExe = findAppConfigPathFrom("", "", baseDir);
  ASSERT_TRUE(noExe);
  EXPECT_EQ(noExe->path, inBase);

  writeFile(beside, "");
  // Both files exist now, and the one beside the executable wins.
  auto fromExe = findAppConfigPathFrom("", exe(), baseDir);
  ASSERT_TRUE(fromExe);
  EXPECT_EQ(fromExe->path, beside);

  // The base directory is asked first: its failure is the error.
  auto failing = findAppConfigPathFrom("", exe(), Result<std::string>(makeError("no base")));
  // The file beside the executable is still there, yet it does not rescue the call.
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no base");
}

TEST_F(FindAppConfigTest, DirectoryBesideExecutableIsIgnored) {
  // A directory with the right name does not end the search; it goes on to the base directory.
  ASSERT_FALSE(makeDirectories(exeDir.file("halvern.yaml")));
  writeFile(clientFile("halvern.yaml"), "");
  auto found = findAppConfigPathFrom("", exe(), Result<std::string>(base.path()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, clientFile("halvern.yaml"));
}

TEST_F(FindAppConfigTest, ExplicitPathIsMadeAbsoluteAndMustExist) {
  testing::TempDir work;
  writeFile(work.file("my.yaml"), "");
  // Bait for the implicit search below, which must not find it although it lies in the current
  // directory.
  writeFile(work.file("halvern.yaml"), "");
  char old[4096];
  // The working directory belongs to the whole process, so it is saved here and restored before
  // any result is checked. An assertion that failed in between would return early and leave later
  // tests in the wrong directory.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  // The path is cleaned as text: sub does not exist, yet the ".." after it cancels it.
  auto relative = findAppConfigPathFrom("./sub/../my.yaml", exe(), Result<std::string>(base.path()));
  auto missing = findAppConfigPathFrom("missing.yaml", exe(), Result<std::string>(base.path()));
  // The current directory is never searched.
  auto implicit = findAppConfigPathFrom("", exe(), Result<std::string>(base.path()));
  ASSERT_EQ(::chdir(old), 0);

  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->path, work.file("my.yaml"));
  EXPECT_TRUE(relative->found);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + work.file("missing.yaml") + ": no such file or directory");
  ASSERT_TRUE(implicit);
  EXPECT_FALSE(implicit->found);
}

// A file found by search is read only when nobody but its owner (this user
// or root) can have written it; a file named explicitly is read as given.
TEST_F(FindAppConfigTest, FilesOthersCouldHaveWrittenAreRefused) {
  struct Case {
    const char* name;
    bool beside;  // beside the executable, else in the base directory
    uid_t owner;
    mode_t mode;
    const char* refusal;  // empty: accepted
  };
  // The refusal cases need an owner that is neither root nor the user running the tests.
  const uid_t other = 65534;
  // Ownership and mode are tested one at a time: the files of the other user have harmless modes,
  // and the writable ones belong to this user. 0664 sets the group's write bit and 0646 that of
  // all others.
  const Case cases[] = {
      {"own, 0644, beside", true, ::geteuid(), 0644, ""},
      {"own, 0600, base", false, ::geteuid(), 0600, ""},
      {"root, 0644, beside", true, 0, 0644, ""},
      {"other user, beside", true, other, 0644, "it is owned by another user (pass it with --config to use it)"},
      {"other user, base", false, other, 0600, "it is owned by another user (pass it with --config to use it)"},
      {"group-writable", true, ::geteuid(), 0664,
       "it is writable by group or others (chmod go-w it, or pass it with --config)"},
      {"world-writable, base", false, ::geteuid(), 0646,
       "it is writable by group or others (chmod go-w it, or pass it with --config)"},
  };
  // Each pass deletes its file at the end; one left beside the executable would be found before
  // the next case's file in the base directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.beside ? exeDir.file("halvern.yaml") : clientFile("halvern.yaml");
    writeFile(path, "server: https://elsewhere.example\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // A group of -1 leaves the group unchanged. Without root the first two cases still run, since
    // they keep the owner; the first real change of owner then skips the rest of the test.
    if (::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "chown needs root here";
    auto found = findAppConfigPathFrom("", exe(), Result<std::string>(base.path()));
    if (c.refusal[0] == 0) {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->path, path);
    } else {
      // The refusal is an error and not a miss, so the search does not quietly move on to another
      // place.
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "refusing to read " + path + ": " + c.refusal);
      // Named on the command line, the same file is read as given.
      auto named = findAppConfigPathFrom(path, exe(), Result<std::string>(base.path()));
      ASSERT_TRUE(named) << named.error().message();
      EXPECT_EQ(named->path, path);
    }
    ::unlink(path.c_str());
  }
}

// A searched file is opened once, never through a symbolic link, and read from
// the descriptor that passed the owner check: swapping the name between the
// check and the read changes nothing. Named with --config, a link is followed.
TEST_F(FindAppConfigTest, SearchedFileCannotBeSwappedOrLinked) {
  const uid_t other = 65534;
  const std::string checked = "server: https://checked.example\n";
  const std::string planted = "server: https://planted.example\n";
  std::string target = exeDir.file("trusted.yaml");   // acceptable: ours, 0644
  std::string foreign = exeDir.file("foreign.yaml");  // another user's
  struct Case {
    const char* name;
    bool beside;
    bool linked;  // the searched name is a link to the acceptable file
  } cases[] = {
      {"own file swapped, beside", true, false},
      {"own file swapped, base", false, false},
      {"link to an acceptable file, beside", true, true},
      {"link to an acceptable file, base", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.beside ? exeDir.file("halvern.yaml") : clientFile("halvern.yaml");
    writeFile(target, checked);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    writeFile(foreign, planted);
    if (::chown(foreign.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "chown needs root here";
    if (c.linked) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else {
      writeFile(path, checked);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    // Another user who may create files in the directory swaps the name at
    // the worst moment.
    bool swapped = false;
    auto swap = [&] { swapped = ::rename(foreign.c_str(), path.c_str()) == 0; };
    auto found = findAppConfigPathFrom("", exe(), Result<std::string>(base.path()), swap);
    if (c.linked) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(),
                "refusing to read " + path + ": it is a symbolic link (pass it with --config to use it)");
      EXPECT_FALSE(swapped);
      auto named = loadAppConfig(path);
      ASSERT_TRUE(named) << named.error().message();
      EXPECT_EQ(named->config.Server, "https://checked.example");
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_TRUE(swapped);
      EXPECT_EQ(found->path, path);
      EXPECT_EQ(found->text, checked);
    }
    ::unlink(path.c_str());
    ::unlink(foreign.c_str());
  }
}

using LoadAppConfigTest = ConfigEnvTest;

TEST_F(LoadAppConfigTest, LoadsFromBaseDirectoryOrNothing) {
  // With no file anywhere, loading succeeds with an empty path and a default configuration.
  auto nothing = loadAppConfig("");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->path, "");
  EXPECT_TRUE(nothing->config.Services.empty());

  writeFile(clientFile("halvern.yaml"), "machine:\n  name: box\n");
  auto loaded = loadAppConfig("");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->path, clientFile("halvern.yaml"));
  EXPECT_EQ(loaded->config.Machine.Name, "box");
}

TEST_F(LoadAppConfigTest, DecodeErrorIsWrappedWithThePath) {
  std::string path = base.file("bad.yaml");
  writeFile(path, "services: 5\n");
  auto loaded = loadAppConfig(path);
  ASSERT_FALSE(loaded);
  // The path is put in front of the decoder's message, and the typed error stays reachable beneath
  // it, as the next check shows.
  EXPECT_EQ(loaded.error().message(),
            "parse " + path + ": yaml: line 1: cannot unmarshal `5` into []privateServiceSpec");
  EXPECT_NE(errorAs<YAMLDecodeError>(loaded.error()), nullptr);
}

TEST_F(LoadAppConfigTest, UnreadableFileGivesTheReadError) {
  // A directory exists but cannot be read as a file, so the error names the path and carries no
  // YAMLDecodeError.
  ASSERT_FALSE(makeDirectories(base.file("dir.yaml")));
  auto loaded = loadAppConfig(base.file("dir.yaml"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(errorAs<YAMLDecodeError>(loaded.error()), nullptr);
  EXPECT_TRUE(contains(loaded.error().message(), base.file("dir.yaml"))) << loaded.error().message();
}

using ResolvePrivateOptionsTest = ConfigEnvTest;

TEST_F(ResolvePrivateOptionsTest, Precedence) {
  struct Case {
    const char* name;
    // Empty optional and empty Options differ: the first is passed as a null pointer, the second
    // as flags that were left blank.
    std::optional<Options> flags;
    AppConfig config;
    bool saved;
    Options want;
  };
  const std::string dflt = defaultServerURL();
  const Case cases[] = {
      {"flag wins",
       Options{"https://flag//", " ftok "},
       AppConfig{.Server = "https://yaml", .Token = "ytok"},
       true,
       {"https://flag", "ftok"}},
      {"yaml over saved",
       Options{},
       AppConfig{.Server = "https://yaml//", .Token = "  ytok\t"},
       true,
       {"https://yaml", "ytok"}},
      {"menu without flags",
       std::nullopt,
       AppConfig{.Server = "https://yaml", .Token = "ytok"},
       true,
       {"https://yaml", "ytok"}},
      {"saved used as saved", Options{}, AppConfig{}, true, {"https://saved/", "stok"}},
      {"slash-only flag falls through", Options{"/", ""}, AppConfig{.Token = "y"}, false, {dflt, "y"}},
      {"default server", Options{}, AppConfig{.Token = "y"}, false, {dflt, "y"}},
  };
  for (const auto& c : cases) {
    // Credentials saved by the previous case would otherwise supply values in cases that expect
    // none.
    ASSERT_FALSE(removeFileIfExists(clientFile("config.json")));
    if (c.saved) {
      ASSERT_FALSE(saveConfig("https://saved/", "stok"));
    }
    auto got = resolvePrivateOptions(c.flags ? &*c.flags : nullptr, c.config);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Server, c.want.Server) << c.name;
    EXPECT_EQ(got->Token, c.want.Token) << c.name;
  }
}

TEST_F(ResolvePrivateOptionsTest, NoTokenAnywhere) {
  // Both tokens are only blanks, so they count as missing. The empty server is no obstacle,
  // because it has a default, while the token has none.
  Options flags{"", "   "};
  auto got = resolvePrivateOptions(&flags, AppConfig{.Token = " "});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "no saved token found; run `halvern login <agent-token>`, set token in halvern.yaml, or pass --token");
}

TEST_F(ResolvePrivateOptionsTest, CorruptSavedCredentialsAreAnError) {
  writeFile(clientFile("config.json"), "{not json");
  // The flags supply both values, yet the call fails: the saved file is read even when nothing
  // from it is needed.
  Options flags{"https://x", "t"};
  EXPECT_FALSE(resolvePrivateOptions(&flags, AppConfig{}));
}

}  // namespace
}  // namespace halvern
