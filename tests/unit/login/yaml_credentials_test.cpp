// The credential rewrite of a service configuration file: only the two
// values change, everything else stays byte for byte.
#include "login/yaml_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "private/app_config.hpp"
#include "support/process.hpp"

namespace halvern {
namespace {

using testing::TempDir;

// Gives each test one service file in its own directory, with helpers to fill it, rewrite it and
// read it back.
class CredentialRewriteTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, which therefore has to be declared first.
  std::string path = dir.file("halvern.yaml");

  // Binary mode keeps the bytes as given. The explicit chmod sets the exact mode, which the
  // creation mode alone would not, since the process umask may clear bits.
  void write(const std::string& text, mode_t mode = 0640) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string read() { return readWholeFile(path).value(); }
  // An Error tests true when it holds a failure, so ASSERT_FALSE(update(...)) means that the
  // rewrite succeeded.
  Error update(const std::string& server, const std::string& token) {
    return updateAppConfigCredentialsInFile(path, server, token);
  }
};

// A key that is present gets its value replaced in place; a missing key is added at the end of the
// root mapping, at that mapping's indentation, server before token. In "{machine: {name: box},
// token: old}" the token changes where it stands and the server follows it. An anchor on the old
// value is kept, so "other: *tok" still resolves, whereas a value that is itself an alias is
// replaced without touching the anchored original.
TEST_F(CredentialRewriteTest, ChangesOnlyTheTwoValues) {
  struct Case {
    const char* name;
    std::string before;
    // The whole file is compared, so spacing before comments, a byte order mark and a trailing
    // comma in a flow mapping count as well.
    std::string after;
  } cases[] = {
      {"comments, other keys and a services list",
       "# service configuration\n"
       "server: https://old.example   # the API\n"
       "machine:\n"
       "  name: box   # keep\n"
       "token: old-token\n"
       "services:\n"
       "  - name: web\n"
       "    local_port: 8080\n"
       "# trailing comment\n",
       "# service configuration\n"
       "server: https://new.example   # the API\n"
       "machine:\n"
       "  name: box   # keep\n"
       "token: tok-2\n"
       "services:\n"
       "  - name: web\n"
       "    local_port: 8080\n"
       "# trailing comment\n"},
      {"quoting styles and an anchor stay", "server: \"https://old\"\ntoken: &tok 'old'\nother: *tok\n",
       "server: \"https://new.example\"\ntoken: &tok 'tok-2'\nother: *tok\n"},
      {"keys appended at the end of the root mapping", "machine:\n  name: box\nservices: []  # none yet\n",
       "machine:\n  name: box\nservices: []  # none yet\nserver: https://new.example\ntoken: tok-2\n"},
      {"appended to a file without a final line break", "machine:\n  name: box",
       "machine:\n  name: box\nserver: https://new.example\ntoken: tok-2\n"},
      {"empty values", "server:\ntoken:   # fill in\nmachine:\n  name: box\n",
       "server: https://new.example\ntoken: tok-2   # fill in\nmachine:\n  name: box\n"},
      {"an alias value becomes a string", "base: &b https://x\nserver: *b\ntoken: old\n",
       "base: &b https://x\nserver: https://new.example\ntoken: tok-2\n"},
      {"a flow mapping root", "{machine: {name: box}, token: old}\n",
       "{machine: {name: box}, token: tok-2, server: https://new.example}\n"},
      {"non-ASCII text before the values", "# café ☕\nserver: https://ü.example\ntoken: old # ✓\n",
       "# café ☕\nserver: https://new.example\ntoken: tok-2 # ✓\n"},
      {"a flow mapping with a trailing comma", "{machine: {name: box},}\n",
       "{machine: {name: box}, server: https://new.example, token: tok-2,}\n"},
      {"a flow mapping with a comment before its brace", "{machine: {name: box}, # box\n}\n",
       "{machine: {name: box}, server: https://new.example, token: tok-2, # box\n}\n"},
      {"a flow entry without a colon", "{token}\n", "{token: tok-2, server: https://new.example}\n"},
      {"an explicit key without a value", "? token  # later\nmachine: {name: box}\n",
       "? token  # later\n: tok-2\nmachine: {name: box}\nserver: https://new.example\n"},
      {"an empty flow mapping", "{ }\n", "{ server: https://new.example, token: tok-2}\n"},
      {"keys appended after an explicit key", "  ? machine\n  : {name: box}\n",
       "  ? machine\n  : {name: box}\n  server: https://new.example\n  token: tok-2\n"},
      {"keys appended after an explicit key on the next line", "?\n  machine\n: {name: box}\n",
       "?\n  machine\n: {name: box}\nserver: https://new.example\ntoken: tok-2\n"},
      {"a question mark ending a comment is no indicator", "# why?\n  machine: {name: box}\n",
       "# why?\n  machine: {name: box}\n  server: https://new.example\n  token: tok-2\n"},
      {"a byte order mark before the values", "\xEF\xBB\xBFserver: https://old\ntoken: old\n",
       "\xEF\xBB\xBFserver: https://new.example\ntoken: tok-2\n"},
      {"keys appended after a byte order mark", "\xEF\xBB\xBFmachine:\n  name: box\n",
       "\xEF\xBB\xBFmachine:\n  name: box\nserver: https://new.example\ntoken: tok-2\n"},
  };
  for (const auto& c : cases) {
    write(c.before);
    ASSERT_FALSE(update(" https://new.example// ", "  tok-2\n")) << c.name;
    EXPECT_EQ(read(), c.after) << c.name;
    // Decoding the result as well shows that the expected text is valid YAML and means the new
    // credentials, not just that it matches the table.
    auto config = decodeAppConfig(read());
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(config->Server, "https://new.example");
    EXPECT_EQ(config->Token, "tok-2");
  }
}

// Written plainly, a token such as 12345, true or ~ would be read as a number, a boolean or null,
// and "#x" would be a comment. Each must come back from the decoder as the same string.
TEST_F(CredentialRewriteTest, ValuesThatWouldReadAsOtherTypesAreQuoted) {
  for (std::string token : {"12345", "true", "null", "0x1F", "1e3", "yes", "~", "-5", "a: b", "#x", "- x", " pad"}) {
    write("server: https://a\ntoken: old\n");
    ASSERT_FALSE(update("https://a", token)) << token;
    auto config = decodeAppConfig(read());
    ASSERT_TRUE(config) << token << "\n" << read();
    // The expected value is trimmed because update strips outer blanks: " pad" is stored as "pad".
    EXPECT_EQ(config->Token, trimSpace(token)) << read();
  }
  // In a flow mapping a plain scalar may not start with "?" or ":" either.
  write("{machine: {name: box}}\n");
  ASSERT_FALSE(update("https://a", ":tok"));
  EXPECT_EQ(read(), "{machine: {name: box}, server: https://a, token: \":tok\"}\n");
  write("{}\n");
  // In a flow mapping a question mark inside the token leads to quotes too, not only one at its
  // start.
  ASSERT_FALSE(update("https://a", "t?k"));
  EXPECT_EQ(read(), "{server: https://a, token: \"t?k\"}\n");
  write("server: https://a\ntoken: old\n");
  ASSERT_FALSE(update("https://a", "12345"));
  EXPECT_EQ(read(), "server: https://a\ntoken: \"12345\"\n");
  // A double quote forces quoting only where it comes first: say "hi" stays plain, while a text
  // that opens with a quote is wrapped, with its quotes and backslash escaped.
  EXPECT_EQ(formatYAMLString("plain-token_1"), "plain-token_1");
  EXPECT_EQ(formatYAMLString("say \"hi\""), "say \"hi\"");
  EXPECT_EQ(formatYAMLString("\"hi\"\\"), "\"\\\"hi\\\"\\\\\"");
}

// A file that cannot be parsed into a single mapping must come through the failed update byte for
// byte.
TEST_F(CredentialRewriteTest, RefusedFilesStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
    // Left empty where only the "parse <path>: " prefix is checked and the parser's wording is
    // left open.
    std::string error;
  } cases[] = {
      {"empty", "", "configuration must contain one YAML document"},
      {"list root", "- a\n- b\n", ""},
      {"two documents", "server: a\n---\nserver: b\n", "configuration must contain one YAML document"},
      {"syntax error", "server: [a\n", ""},
      {"duplicate key in a nested mapping", "server: a\nmachine:\n  name: a\n  name: b\n",
       "yaml: unmarshal errors:\n  line 4: mapping key \"name\" already defined at line 3"},
  };
  for (const auto& c : cases) {
    write(c.text);
    Error err = update("https://new", "tok");
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(startsWith(err.message(), "parse " + path + ": ")) << c.name << ": " << err.message();
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), "parse " + path + ": " + c.error) << c.name;
    }
    EXPECT_EQ(read(), c.text) << c.name;
  }
  // A path of blanks gets its own message instead of a read error.
  EXPECT_EQ(updateAppConfigCredentialsInFile("  ", "s", "t").message(), "service configuration path is empty");
  // A directory and a missing file both fail at the reading step, which the prefix with the path
  // shows.
  EXPECT_TRUE(startsWith(updateAppConfigCredentialsInFile(dir.path(), "s", "t").message(),
                         "read service configuration " + dir.path() + ": "));
  Error missing = updateAppConfigCredentialsInFile(dir.file("none.yaml"), "s", "t");
  EXPECT_TRUE(startsWith(missing.message(), "read service configuration " + dir.file("none.yaml") + ": "));
}

// Parsing already refuses a repeated key, so text input cannot reach the setter's own check. The
// mapping is therefore built by hand to test that check alone.
TEST_F(CredentialRewriteTest, DuplicateKeysInTheMappingAreRefusedBySetter) {
  EXPECT_TRUE(startsWith(locateRootMapping("server: a\nserver: b\n").error().message(),
                         "yaml: unmarshal errors:\n  line 2: mapping key \"server\" already defined at line 1"));
  // A mapping with the key twice, as the setter sees it.
  YAMLNodeSpan key;
  key.text = "server";
  auto root = std::make_optional<YAMLMappingNode>();
  // Two pairs share the key "server"; their values are left default-constructed, since the
  // duplicate is refused whatever they hold.
  root->pairs = {{key, YAMLNodeSpan{}}, {key, YAMLNodeSpan{}}};
  EXPECT_EQ(setYAMLMappingString(*root, "server", "x").message(), "configuration contains duplicate \"server\" keys");
  EXPECT_FALSE(setYAMLMappingString(*root, "Server", "x"));  // case matters: appended
  // The new key is recorded in appended and not among pairs.
  EXPECT_EQ(root->appended.size(), 1u);
}

TEST_F(CredentialRewriteTest, ReplacesAtomicallyKeepingPermissionBits) {
  write("server: https://a\ntoken: old\n", 0640);
  // The file's state is taken before the update, to compare mode and inode number afterwards.
  struct stat before {};
  ::stat(path.c_str(), &before);
  ASSERT_FALSE(update("https://b", "new"));
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The mask leaves only the permission bits, because st_mode also carries the file type.
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number; an equal number would mean that the file was overwritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  // The one regular file left is the configuration itself.
  EXPECT_EQ(entries, 1);
}

// Block scalars depend on what surrounds them: the header, the indentation and the lines that
// follow can all change the value read back. These cases cover replacing an old block, turning a
// plain value into one, and falling back to quotes.
TEST_F(CredentialRewriteTest, BlockScalarsKeepTheirStyle) {
  write("server: |\n  https://old\ntoken: >-\n  old\nmachine:\n  name: box\n");
  ASSERT_FALSE(update("https://new", "tok"));
  // The "|" header becomes "|-" because a plain "|" would add a final line break to the value. The
  // ">-" already strips it and stays.
  EXPECT_EQ(read(), "server: |-\n    https://new\ntoken: >-\n    tok\nmachine:\n  name: box\n");
  // What followed the old value on its line stays out of the new content: a
  // comment moves to the header, blank space goes.
  for (const std::string before : {"token: old   # the token\n", "token:   # the token\n"}) {
    // Both an old value with a comment and an empty value with one must lead to the same text.
    write(before + "machine:\n  name: box\n");
    ASSERT_FALSE(update("https://new", "line one\nline two")) << before;
    EXPECT_EQ(read(),
              "token: |- # the token\n    line one\n    line two\nmachine:\n  name: box\nserver: https://new\n");
  }
  write("token: old  \nserver: https://old\n");
  // The two spaces after the old value must not end up behind the header or in the content.
  ASSERT_FALSE(update("https://new", "line one\nline two"));
  EXPECT_EQ(read(), "token: |-\n    line one\n    line two\nserver: https://new\n");
  // Folded: a line break takes a blank line, two take two.
  write("server: >\n  old\ntoken: x\n");
  ASSERT_FALSE(update("a\nb\n\nc", "tok"));
  EXPECT_EQ(read(), "server: >-\n    a\n\n    b\n\n\n    c\ntoken: tok\n");
  // Folding turns a single line break into a space, so decoding proves that the added blank lines
  // bring back exactly the original breaks.
  EXPECT_EQ(decodeAppConfig(read())->Server, "a\nb\n\nc");
  // A block scalar is only written where the lines after it cannot read as
  // more of its content (a deeper comment, a blank line with more spaces).
  struct Case {
    // New block content would be indented by four spaces. The six-space blank line in the first
    // row and the comment eight columns in in the second are deeper than that and would be read as
    // part of the token, so the value is written in double quotes on one line.
    std::string before, after;
  } quoted[] = {
      {"token: old\n      \nmachine:\n  name: box\n",
       "token: \"line one\\nline two\"\n      \nmachine:\n  name: box\nserver: https://new\n"},
      {"services: []\n        # note\n",
       "services: []\nserver: https://new\ntoken: \"line one\\nline two\"\n        # note\n"},
  };
  for (const auto& c : quoted) {
    write(c.before);
    ASSERT_FALSE(update("https://new", "line one\nline two")) << c.before;
    EXPECT_EQ(read(), c.after);
  }
  // A block scalar on a line of its own at its key's column: the quoted value
  // that replaces it is indented, or the next rewrite would find a key there.
  write("token:\n|\n  old\n      \nmachine:\n  name: box\n");
  ASSERT_FALSE(update("https://new", "line one\nline two"));
  EXPECT_EQ(read(), "token:\n  \"line one\\nline two\"\n      \nmachine:\n  name: box\nserver: https://new\n");
  // Running the rewrite on its own output shows that the indented value is still found as the
  // token's value.
  ASSERT_FALSE(update("https://new", "tok"));
  // Trailing spaces of the old value's last line are the old value's.
  write("token: |\n  old  \n\nmachine:\n  name: box\n");
  ASSERT_FALSE(update("https://new", "tok"));
  // The blank line after the block stays, although the spaces that ended the old content are gone.
  EXPECT_EQ(read(), "token: |-\n    tok\n\nmachine:\n  name: box\nserver: https://new\n");
}

}  // namespace
}  // namespace halvern
