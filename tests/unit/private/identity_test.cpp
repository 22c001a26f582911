// Machine and service identities and the normalised service table.
#include "private/identity.hpp"

#include <gtest/gtest.h>

#include "config_env.hpp"
#include "core/json.hpp"
#include "state/private_state.hpp"

// GCC 12 warns about designated initializers that leave members defaulted.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace halvern {
namespace {

// prefix followed by exactly n lowercase hex digits.
bool isPrefixedHex(const std::string& text, const std::string& prefix, size_t n) {
  // The length is checked first, so everything after the prefix is exactly the n digits: "conn-"
  // with n = 8 needs 13 characters.
  if (text.size() != prefix.size() + n || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ServiceIDTest, DerivedFromMachineNormalisedNameAndPort) {
  const std::string m = "m-00112233445566778899";
  struct Case {
    std::string name;
    int port;
    std::string want;
  };
  // "Web App", "  web-app  " and "--WEB app.." all reduce to "web-app" and so share an ID. A name
  // with nothing left after trimming falls back to "tcp-" and the port, which is why "***" equals
  // "tcp-22". The expected IDs are literals, so a change to the derivation shows up here instead
  // of silently giving services new IDs.
  const Case cases[] = {
      {"Web App", 8080, "svc-a537645fa90b3ed8"},     {"  web-app  ", 8080, "svc-a537645fa90b3ed8"},
      {"--WEB app..", 8080, "svc-a537645fa90b3ed8"}, {"", 22, "svc-e4c13b0b437ae9a2"},
      {"***", 22, "svc-e4c13b0b437ae9a2"},           {"tcp-22", 22, "svc-e4c13b0b437ae9a2"},
      {"\xC3\xA9", 22, "svc-e4c13b0b437ae9a2"},  // one code point, one "-", trimmed away
  };
  for (const auto& c : cases) EXPECT_EQ(serviceIDFor(m, c.name, c.port), c.want) << c.name;
  EXPECT_EQ(serviceIDFor(m, "SSH", 22), serviceIDFor(m, "ssh", 22));
  // The port and the machine ID both feed the hash, so the same name on another port or machine is
  // another service.
  EXPECT_NE(serviceIDFor(m, "ssh", 22), serviceIDFor(m, "ssh", 23));
  EXPECT_NE(serviceIDFor(m, "ssh", 22), serviceIDFor("m-other", "ssh", 22));
}

TEST(ServiceIDTest, EveryNonSlugCodePointBecomesOneHyphen) {
  const std::string m = "m-1";
  // "a" U+00E9 "b" and "a" U+4E2D "b" and an invalid byte all become "a-b".
  std::string want = serviceIDFor(m, "a-b", 1);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(serviceIDFor(m,
                         "a\xC3\xA9"
                         "b",
                         1),
            want);
  EXPECT_EQ(serviceIDFor(m,
                         "a\xE4\xB8\xAD"
                         "b",
                         1),
            want);
  // 0xFF cannot occur in UTF-8; the single bad byte counts as one code point.
  EXPECT_EQ(serviceIDFor(m,
                         "a\xFF"
                         "b",
                         1),
            want);
  EXPECT_EQ(serviceIDFor(m, "a b", 1), want);
  // Two code points give two hyphens.
  EXPECT_EQ(serviceIDFor(m,
                         "a\xC3\xA9\xC3\xA9"
                         "b",
                         1),
            serviceIDFor(m, "a--b", 1));
  // KELVIN SIGN lower-cases to k.
  EXPECT_EQ(serviceIDFor(m,
                         "\xE2\x84\xAA"
                         "ey",
                         1),
            serviceIDFor(m, "key", 1));
}

TEST(IdentityTest, HashesAndRandomIDs) {
  EXPECT_EQ(sha256Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto id = randomHexID("conn", 4);
  ASSERT_TRUE(id);
  // The count is in random bytes, so 4 gives 8 hex digits.
  EXPECT_TRUE(isPrefixedHex(*id, "conn-", 8)) << *id;
  EXPECT_NE(*randomHexID("m", 10), *randomHexID("m", 10));
  EXPECT_FALSE(defaultMachineName().empty());
  EXPECT_EQ(resolveMachineName(AppConfig{.Machine = {.Name = "  box "}}), "box");
  // A name of blanks only counts as not configured.
  EXPECT_EQ(resolveMachineName(AppConfig{.Machine = {.Name = " "}}), defaultMachineName());
}

TEST(NormalizeServiceEntriesTest, DefaultsIDsAndReplacement) {
  const std::string m = "m-00112233445566778899";
  // Six entries leave three: ports 0 and 65536 lie outside 1 to 65535 and are dropped, and the
  // second "ssh" takes the place of the first.
  std::vector<PrivateServiceEntry> declaredList = {
      {.Name = "SSH", .LocalPort = 22},
      {.Name = "ssh", .LocalHost = "10.0.0.5", .LocalPort = 22},  // same ID: replaces the first
      {.LocalPort = 5432},
      {.Name = "dropped", .LocalPort = 0},
      {.Name = "too high", .LocalPort = 65536},
      {.ID = "  fixed ", .Name = "web", .Protocol = "tcp", .LocalPort = 8080},
  };
  auto table = normalizeServiceEntries(m, declaredList);
  ASSERT_EQ(table.size(), 3u);

  auto ssh = table.find(serviceIDFor(m, "ssh", 22));
  ASSERT_NE(ssh, table.end());
  EXPECT_EQ(ssh->second.Name, "ssh");
  EXPECT_EQ(ssh->second.LocalHost, "10.0.0.5");
  EXPECT_EQ(ssh->second.Protocol, "tcp");

  // Without a name, the entry is named after its port, and the ID is derived from that name.
  auto pg = table.find(serviceIDFor(m, "tcp-5432", 5432));
  ASSERT_NE(pg, table.end());
  EXPECT_EQ(pg->second.Name, "tcp-5432");
  EXPECT_EQ(pg->second.LocalHost, "127.0.0.1");
  EXPECT_EQ(pg->second.ID, "");  // the entry's own field stays as written

  // A given ID is used instead of a derived one. The table key is trimmed, while the entry's field
  // keeps its blanks.
  auto fixed = table.find("fixed");
  ASSERT_NE(fixed, table.end());
  EXPECT_EQ(fixed->second.ID, "  fixed ");
}

using MachineIDTest = ConfigEnvTest;

TEST_F(MachineIDTest, ConfiguredThenStoredThenGenerated) {
  // The configured ID comes first and is trimmed, line feed included.
  auto configured = resolveMachineID(AppConfig{.Machine = {.ID = "  m-mine \n"}});
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, "m-mine");

  // Nothing stored: a new ID is generated and saved with the version memo kept.
  writeFile(clientFile("private_state.json"),
            R"({"machine_id":"  ","last_version_check_at":42,"last_version_check_value":"0.4.0"})");
  auto generated = resolveMachineID(AppConfig{});
  ASSERT_TRUE(generated);
  // Ten random bytes give 20 hex digits, 22 characters with the prefix. The blank stored ID was
  // treated as absent.
  EXPECT_TRUE(isPrefixedHex(*generated, "m-", 20)) << *generated;
  EXPECT_EQ(generated->size(), 22u);
  // Read back from disk, which shows that saving the ID kept the other fields of the file.
  auto state = loadPrivateState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->MachineID, *generated);
  EXPECT_EQ(state->LastVersionCheckAt, 42);
  EXPECT_EQ(state->LastVersionCheckValue, "0.4.0");
  // A second call returns the saved ID, so a machine keeps its identity between runs.
  EXPECT_EQ(*resolveMachineID(AppConfig{}), *generated);

  // A stored ID is used as stored.
  writeFile(clientFile("private_state.json"), R"({"machine_id":" m-stored "})");
  // Unlike a configured ID, it is not trimmed; changing it would alter the service IDs derived
  // from it.
  EXPECT_EQ(*resolveMachineID(AppConfig{}), " m-stored ");

  // An unreadable state file is an error and does not lead to a new ID. A configured ID still
  // works, as it does not depend on the file.
  writeFile(clientFile("private_state.json"), "{broken");
  EXPECT_FALSE(resolveMachineID(AppConfig{}));
  EXPECT_TRUE(resolveMachineID(AppConfig{.Machine = {.ID = "m-x"}}));
}

}  // namespace
}  // namespace halvern
