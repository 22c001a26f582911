// STUN messages: the Binding request and every way an answer can be refused.
#include "direct/stun.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace halvern {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(STUNRequestTest, HeaderAndFreshTransactionID) {
  auto a = newSTUNBindingRequest();
  auto b = newSTUNBindingRequest();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_EQ(a->message.size(), 20u);
  EXPECT_EQ(Bytes(a->message.begin(), a->message.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(Bytes(a->message.begin() + 8, a->message.end()), Bytes(a->transactionID.begin(), a->transactionID.end()));
  EXPECT_NE(a->transactionID, b->transactionID);
  EXPECT_TRUE(isSTUNBindingRequest(a->message));
}

const Bytes kTID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Header with the right type, cookie and transaction ID around attributes.
Bytes response(const Bytes& attributes, std::uint16_t type = 0x0101) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(attributes.size() >> 8),
               static_cast<std::uint8_t>(attributes.size()),
               0x21,
               0x12,
               0xA4,
               0x42};
  out.insert(out.end(), kTID.begin(), kTID.end());
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// XOR-MAPPED-ADDRESS for 192.0.2.1:32853 (port 0x8055 ^ 0x2112 = 0xA147).
const Bytes kXorV4 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
// MAPPED-ADDRESS (not XORed) for 10.0.0.1:80.
const Bytes kMappedV4 = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 10, 0, 0, 1};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParseSTUNTest, AcceptsXorMappedAddresses) {
  auto v4 = parseSTUNXORMapped(response(kXorV4), kTID);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(v4->host, "192.0.2.1");
  EXPECT_EQ(v4->port, 32853);

  // Unknown and MAPPED-ADDRESS attributes before it are skipped, with padding.
  Bytes odd = {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00};
  auto skipped = parseSTUNXORMapped(response(concat({kMappedV4, odd, kXorV4})), kTID);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->host, "192.0.2.1");

  for (const char* ip : {"2001:db8::7", "198.51.100.9"}) {
    auto built = makeSTUNBindingSuccess(kTID, ip, 4000);
    auto parsed = parseSTUNXORMapped(built, kTID);
    ASSERT_TRUE(parsed) << ip;
    EXPECT_EQ(parsed->host, ip);
    EXPECT_EQ(parsed->port, 4000);
  }
  // An IPv4-mapped IPv6 answer is written as IPv4.
  auto mapped = parseSTUNXORMapped(makeSTUNBindingSuccess(kTID, "::ffff:10.0.0.1", 9), kTID);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->host, "10.0.0.1");
}

TEST(ParseSTUNTest, RefusesMalformedAnswers) {
  Bytes foreignTID = response(kXorV4);
  foreignTID[19] ^= 0xFF;
  Bytes badCookie = response(kXorV4);
  badCookie[4] = 0;
  Bytes lengthFour = response({});
  lengthFour[3] = 4;
  Bytes notMultiple = response({0, 0, 0, 0, 0, 0});
  // XOR-MAPPED-ADDRESS with family 2 but only 8 value bytes is skipped.
  Bytes shortV6 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
  struct Case {
    const char* name;
    Bytes datagram;
    Bytes tid;
    const char* want;
  };
  const Case cases[] = {
      {"short datagram", Bytes(19, 0), kTID, "invalid STUN response"},
      {"request type", response(kXorV4, 0x0001), kTID, "invalid STUN response"},
      {"error response", response(kXorV4, 0x0111), kTID, "invalid STUN response"},
      {"cookie", badCookie, kTID, "invalid STUN response"},
      {"short transaction ID", response(kXorV4), Bytes(11, 1), "invalid STUN response"},
      {"length 4 on 20 bytes", lengthFour, kTID, "invalid STUN response correlation"},
      {"length not a multiple of 4", notMultiple, kTID, "invalid STUN response correlation"},
      {"foreign transaction", foreignTID, kTID, "invalid STUN response correlation"},
      {"no attributes", response({}), kTID, "STUN response did not include XOR-MAPPED-ADDRESS"},
      {"only MAPPED-ADDRESS", response(kMappedV4), kTID, "STUN response did not include XOR-MAPPED-ADDRESS"},
      {"short IPv6 value", response(shortV6), kTID, "STUN response did not include XOR-MAPPED-ADDRESS"},
      {"attribute past the end", response({0x00, 0x20, 0x00, 0x10, 0, 1, 0, 0}), kTID,
       "malformed STUN attribute length"},
      {"XOR-MAPPED-ADDRESS too short", response({0x00, 0x20, 0x00, 0x04, 0, 1, 0, 0}), kTID,
       "STUN response did not include XOR-MAPPED-ADDRESS"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSTUNXORMapped(c.datagram, c.tid);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.want) << c.name;
  }
}

TEST(ParseSTUNTest, TrailingBytesShorterThanAnAttributeHeader) {
  // Length fields keep datagrams on 4-byte steps, so fewer than 4 trailing
  // bytes cannot happen in a correlated answer; a 4-byte header whose value
  // runs past the end is the remaining failure.
  auto parsed = parseSTUNXORMapped(response({0x00, 0x01, 0x00, 0x05}), kTID);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "malformed STUN attribute length");
}

}  // namespace
}  // namespace halvern
