// Picking the target among the online services: by ID, name or
// machine/service, and by number at the prompt.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "private/services_command.hpp"
#include "support/event_loop.hpp"

namespace halvern {
namespace {

PrivateServiceRecord record(std::string id, std::string name, std::string machineID, std::string machineName) {
  PrivateServiceRecord r;
  r.ServiceID = std::move(id);
  r.ServiceName = std::move(name);
  r.MachineID = std::move(machineID);
  r.MachineName = std::move(machineName);
  return r;
}

// The records overlap deliberately: two machines offer ssh, m-server offers two services and
// appears with two spellings of its name, and one service name contains a slash.
const std::vector<PrivateServiceRecord> kList = {
    record("svc-1", "ssh", "m-laptop", "laptop"), record("svc-2", "ssh", "m-server", "server"),
    record("svc-3", "db", "m-server", "Server"),  record("svc-4", "b/c", "m-a", "a"),
    record("svc-5", "Grüße", "m-de", "Köln"),
};

TEST(ConnectTargetTest, MatchingRules) {
  struct Case {
    const char* target;
    const char* want;  // service ID, or the error text
  };
  // An ID must match exactly, while names ignore case. "ssh" fits svc-1 and svc-2, and "m-server"
  // fits svc-2 and svc-3, so both are refused rather than resolved to the first hit. "a/b/c" must
  // be read as machine a with service b/c. Control characters in the target are escaped in the
  // error text.
  const Case cases[] = {
      {"svc-3", "svc-3"},
      {"LAPTOP/SSH", "svc-1"},
      {"m-server/ssh", "svc-2"},
      {"DB", "svc-3"},
      {"m-laptop", "svc-1"},  // a machine ID selects its only service
      {"a/b/c", "svc-4"},
      {"KÖLN/GRÜSSE", "private service \"KÖLN/GRÜSSE\" not found"},  // simple folding only: ß is not SS
      {"KÖLN/GRÜßE", "svc-5"},
      {"ssh", "private service \"ssh\" is ambiguous; use service_id"},
      {"m-server", "private service \"m-server\" is ambiguous; use service_id"},
      {"SVC-3", "private service \"SVC-3\" not found"},  // IDs match exactly
      {"laptop/db", "private service \"laptop/db\" not found"},
      {"tab\there", "private service \"tab\\there\" not found"},
  };
  for (const auto& c : cases) {
    auto got = matchConnectTarget(kList, c.target);
    // The prefix of the expected text tells whether the case should succeed, so no error text may
    // start with it.
    if (startsWith(c.want, "svc-")) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().message();
      EXPECT_EQ(got->ServiceID, c.want) << c.target;
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().message(), c.want) << c.target;
    }
  }
}

// Numbers count from 1 in list order, so 2 means the second record. Outer whitespace, a plus sign
// and leading zeros are accepted.
TEST(SelectServiceByNumberTest, OnlyNumbersInRange) {
  for (const char* good : {"2", " 2 \n", "+2", "0002"}) {
    auto got = selectServiceByNumber(kList, good);
    ASSERT_TRUE(got) << good;
    EXPECT_EQ(got->ServiceID, "svc-2");
  }
  // 6 is one past the five records. The long run of digits overflows an integer and must be
  // refused, not wrapped or clamped into range.
  for (const char* bad : {"0", "", "\n", "x", "6", "-1", "2x", "1.0", "99999999999999999999999"}) {
    auto got = selectServiceByNumber(kList, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid service selection") << bad;
  }
}

TEST(PromptServiceSelectionTest, ReadsOneLine) {
  asio::io_context io;
  WorkerPool pool(1);
  ApiClient api(pool);
  CommandEnv env{io, pool, api};
  // Only the first line counts, so the 1 after "3\n" is ignored, and a last line without a newline
  // is still accepted.
  for (auto [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"3\n1\n", "svc-3"}, {" 1", "svc-1"}, {"#", "invalid service selection"}}) {
    // The stream reads straight from the string's buffer, so input has to outlive it.
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    // fmemopen may refuse a buffer of size zero, so end of input is produced by consuming the
    // single character first.
    if (input == "#") std::fgetc(in);  // an input already at its end
    Result<PrivateServiceRecord> got = testing::runAwait(io, promptServiceSelection(env, kList, in));
    std::fclose(in);
    if (startsWith(want, "svc-")) {
      ASSERT_TRUE(got) << input;
      EXPECT_EQ(got->ServiceID, want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

// Unknown fields such as "extra" are ignored, absent ones keep their defaults, and a null peer
// leaves the optional empty.
TEST(PrivateServiceRecordTest, DecodesTheReply) {
  auto parsed = parseJSON(R"({"services":[{"service_id":"s","session_connected":true,"registered_at":1700000000,
    "direct_candidates":[{"type":"host","network":"udp","host":"10.0.0.1","port":1}],
    "direct_peer":{"protocol":"halvern-private/2","spki_sha256":"pin"},"relay_url":"https://r"},
    {"service_id":"t","direct_peer":null}],"stun_servers":["a:3478"],"latest_version":"0.4.0","extra":1})");
  ASSERT_TRUE(parsed);
  PrivateServicesResponse reply;
  ASSERT_FALSE(PrivateServicesResponse::decode(*parsed, reply));
  ASSERT_EQ(reply.Services.size(), 2u);
  EXPECT_TRUE(reply.Services[0].SessionConnected);
  EXPECT_EQ(reply.Services[0].RegisteredAt, 1700000000);
  EXPECT_EQ(reply.Services[0].DirectCandidates.size(), 1u);
  ASSERT_TRUE(reply.Services[0].Peer.has_value());
  EXPECT_EQ(reply.Services[0].Peer->SPKISHA256, "pin");
  EXPECT_EQ(reply.Services[0].RelayURL, "https://r");
  EXPECT_FALSE(reply.Services[1].Peer.has_value());
  EXPECT_EQ(reply.StunServers, (std::vector<std::string>{"a:3478"}));

  // A field of the wrong type fails the decoding instead of being converted.
  auto wrong = parseJSON(R"({"services":[{"service_id":5}]})");
  EXPECT_TRUE(PrivateServicesResponse::decode(*wrong, reply));
}

// Folding maps one code point to one, so the Kelvin sign equals k, but ß never equals the two
// letters ss.
TEST(EqualFoldTest, SimpleFolding) {
  EXPECT_TRUE(equalFold("LaPtOp", "laptop"));
  EXPECT_TRUE(equalFold("ÄÖÜ", "äöü"));
  EXPECT_TRUE(equalFold("ΑΒΓ", "αβγ"));
  EXPECT_TRUE(equalFold("МОСКВА", "москва"));
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(equalFold("ss", "ß"));
  EXPECT_FALSE(equalFold("a", "ab"));
  // Two different invalid bytes must stay different; decoding both to the same replacement
  // character would make them equal.
  EXPECT_FALSE(equalFold("\xFF", "\xFE"));
  EXPECT_TRUE(equalFold("\xFF", "\xFF"));
}

}  // namespace
}  // namespace halvern
