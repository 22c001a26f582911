// Candidates from control messages and the order in which they are tried.
#include "direct/candidate.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace halvern {
namespace {

std::vector<DirectCandidate> fromText(const std::string& text) {
  auto parsed = parseJSON(text);
  EXPECT_TRUE(parsed) << text;
  return directCandidatesFromAny(&*parsed);
}

TEST(CandidatesFromAnyTest, ElementsAreCheckedOneByOne) {
  struct Case {
    const char* name;
    const char* element;
    std::optional<DirectCandidate> want;
  };
  const Case cases[] = {
      {"plain", R"({"type":"srflx","network":"udp","host":"203.0.113.7","port":4000})",
       DirectCandidate{"srflx", "udp", "203.0.113.7", 4000}},
      {"network trimmed and lower-cased", R"({"type":" host ","network":"UDP ","host":" 10.0.0.1 ","port":1})",
       DirectCandidate{"host", "udp", "10.0.0.1", 1}},
      {"blank network and type", R"({"type":"","network":" ","host":"10.0.0.1","port":65535})",
       DirectCandidate{"host", "udp", "10.0.0.1", 65535}},
      {"missing type reads as <nil>", R"({"network":"udp","host":"10.0.0.1","port":5})",
       DirectCandidate{"<nil>", "udp", "10.0.0.1", 5}},
      {"port as text", R"({"type":"host","network":"udp","host":"10.0.0.1","port":"443"})",
       DirectCandidate{"host", "udp", "10.0.0.1", 443}},
      {"fractional port truncated", R"({"type":"host","network":"udp","host":"10.0.0.1","port":80.9})",
       DirectCandidate{"host", "udp", "10.0.0.1", 80}},
      {"mapped IPv6 as IPv4", R"({"type":"host","network":"udp","host":"::ffff:10.0.0.1","port":9})",
       DirectCandidate{"host", "udp", "10.0.0.1", 9}},
      {"IPv6 canonical", R"({"type":"host","network":"udp","host":"2001:DB8:0::1","port":9})",
       DirectCandidate{"host", "udp", "2001:db8::1", 9}},
      {"missing network", R"({"type":"host","host":"10.0.0.1","port":9})", std::nullopt},
      {"tcp", R"({"type":"host","network":"tcp","host":"10.0.0.1","port":9})", std::nullopt},
      {"host name", R"({"type":"host","network":"udp","host":"example.com","port":9})", std::nullopt},
      {"zone", R"({"type":"host","network":"udp","host":"fe80::1%eth0","port":9})", std::nullopt},
      {"port 0", R"({"type":"host","network":"udp","host":"10.0.0.1","port":0})", std::nullopt},
      {"port too high", R"({"type":"host","network":"udp","host":"10.0.0.1","port":65536})", std::nullopt},
      {"port abc", R"({"type":"host","network":"udp","host":"10.0.0.1","port":"abc"})", std::nullopt},
      {"port missing", R"({"type":"host","network":"udp","host":"10.0.0.1"})", std::nullopt},
      {"huge port", R"({"type":"host","network":"udp","host":"10.0.0.1","port":1e300})", std::nullopt},
      {"not an object", R"("10.0.0.1:9")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fromText(std::string("[") + c.element + "]");
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], *c.want) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST(CandidatesFromAnyTest, ListLimitsAndDuplicates) {
  EXPECT_TRUE(directCandidatesFromAny(nullptr).empty());
  EXPECT_TRUE(fromText(R"({"host":"10.0.0.1"})").empty());

  json::array many;
  for (int i = 1; i <= 20; ++i) {
    many.push_back(json::object{{"type", "host"}, {"network", "udp"}, {"host", "10.0.0.1"}, {"port", i}});
  }
  json::value list = many;
  auto first16 = directCandidatesFromAny(&list);
  ASSERT_EQ(first16.size(), 16u);
  EXPECT_EQ(first16.back().Port, 16);

  // Duplicates by address text (after canonical form) keep the first.
  auto dedup = fromText(R"([{"type":"srflx","network":"udp","host":"10.0.0.1","port":9},
                            {"type":"host","network":"udp","host":"::ffff:10.0.0.1","port":9},
                            {"type":"host","network":"udp","host":"::1","port":9},
                            {"type":"host","network":"udp","host":"0::1","port":9}])");
  ASSERT_EQ(dedup.size(), 2u);
  EXPECT_EQ(dedup[0].Type, "srflx");
  EXPECT_EQ(dedup[1].address(), "[::1]:9");
}

TEST(CandidateJSONTest, RoundTrip) {
  DirectCandidate c{"srflx", "udp", "203.0.113.7", 4000};
  EXPECT_EQ(encodeJSON(c.toJSON()), R"({"type":"srflx","network":"udp","host":"203.0.113.7","port":4000})");
  DirectCandidate back;
  ASSERT_FALSE(DirectCandidate::decode(c.toJSON(), back));
  EXPECT_EQ(back, c);
}

// The NAT's mapping rides on one candidate as "mapping": sent only when
// known, kept only when it names a mapping we know, and never the reason a
// peer's candidate or service record is refused.
TEST(CandidateJSONTest, MappingMemberTravelsWhenKnown) {
  DirectCandidate c{"srflx", "udp", "203.0.113.7", 4000, "endpoint-dependent"};
  EXPECT_EQ(encodeJSON(c.toJSON()),
            R"({"type":"srflx","network":"udp","host":"203.0.113.7","port":4000,"mapping":"endpoint-dependent"})");
  DirectCandidate back;
  ASSERT_FALSE(DirectCandidate::decode(c.toJSON(), back));
  EXPECT_EQ(back, c);

  struct Case {
    const char* mapping;  // the member's JSON text
    const char* kept;
  };
  const Case cases[] = {
      {R"("endpoint-independent")", "endpoint-independent"},
      {R"(" none ")", "none"},
      {R"("unknown")", ""},
      {R"("symmetric")", ""},
      {"7", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    std::string element =
        std::string(R"({"type":"srflx","network":"udp","host":"203.0.113.7","port":4000,"mapping":)") + c.mapping + "}";
    auto got = fromText("[" + element + "]");
    ASSERT_EQ(got.size(), 1u) << c.mapping;
    EXPECT_EQ(got[0].Mapping, c.kept) << c.mapping;
    auto parsed = parseJSON(element);
    ASSERT_TRUE(parsed);
    DirectCandidate decoded;
    EXPECT_FALSE(DirectCandidate::decode(*parsed, decoded)) << c.mapping;
    EXPECT_EQ(decoded.Mapping, c.kept) << c.mapping;
  }
}

// "opened" travels as a list of addresses in canonical form; entries that
// are not IP literals with a port are left out, and nothing spoils the
// candidate.
TEST(CandidateJSONTest, OpenedMemberTravelsAsAddresses) {
  DirectCandidate c{"srflx", "udp", "203.0.113.7", 4000};
  c.OpenedToward = {"198.51.100.9:7000", "[2001:db8::1]:7000"};
  EXPECT_EQ(encodeJSON(c.toJSON()), R"({"type":"srflx","network":"udp","host":"203.0.113.7","port":4000,)"
                                    R"("opened":["198.51.100.9:7000","[2001:db8::1]:7000"]})");
  DirectCandidate back;
  ASSERT_FALSE(DirectCandidate::decode(c.toJSON(), back));
  EXPECT_EQ(back, c);

  struct Case {
    const char* opened;  // the member's JSON text
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {R"(["198.51.100.9:7000"])", {"198.51.100.9:7000"}},
      {R"(["[::ffff:198.51.100.9]:7000", "198.51.100.9:7000"])", {"198.51.100.9:7000"}},
      {R"(["example.com:7000", "198.51.100.9", "198.51.100.9:0", "198.51.100.9:70000", 7, null])", {}},
      {"true", {}},
      {R"("198.51.100.9:7000")", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    std::string element =
        std::string(R"({"type":"srflx","network":"udp","host":"203.0.113.7","port":4000,"opened":)") + c.opened + "}";
    auto got = fromText("[" + element + "]");
    ASSERT_EQ(got.size(), 1u) << c.opened;
    EXPECT_EQ(got[0].OpenedToward, c.kept) << c.opened;
    auto parsed = parseJSON(element);
    ASSERT_TRUE(parsed);
    DirectCandidate decoded;
    EXPECT_FALSE(DirectCandidate::decode(*parsed, decoded)) << c.opened;
    EXPECT_EQ(decoded.OpenedToward, c.kept) << c.opened;
  }
}

TEST(OrderCandidatesTest, RankThenHostThenInputOrder) {
  std::vector<DirectCandidate> in = {
      {"host", "udp", "192.168.1.5", 1},  {"srflx", "udp", "203.0.113.7", 2}, {"host", "udp", "10.0.0.2", 3},
      {"host", "udp", "127.0.0.1", 4},    {"relay", "udp", "10.0.0.9", 5},    {"srflx", "udp", "127.0.0.2", 6},
      {"host", "udp", "::1", 7},          {"host", "udp", "10.0.0.2", 8},     {"mapped", "udp", "198.51.100.4", 9},
      {"mapped", "udp", "127.0.0.3", 10},
  };
  auto copy = in;
  auto out = orderDirectCandidates(in);
  EXPECT_EQ(in, copy);
  std::vector<int> ports;
  for (const auto& c : out) ports.push_back(c.Port);
  // mapped 198.51.100.4; srflx 203.0.113.7; hosts 10.0.0.2 (3 then 8), 192.168.1.5; relay; loopbacks by host
  // text, a mapped one too.
  EXPECT_EQ(ports, (std::vector<int>{9, 2, 3, 8, 1, 5, 4, 6, 10, 7}));
}

}  // namespace
}  // namespace halvern
