#include "direct/port_mapping_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern {
namespace {

using Bytes = std::vector<std::uint8_t>;

const PcpNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A PCP MAP reply: result, lifetime, then the MAP body for `nonce`.
Bytes pcpReply(std::uint8_t result, const PcpNonce& nonce, int internalPort, Bytes externalIP, std::uint8_t proto = 17,
               std::uint8_t version = 2) {
  Bytes d{version, 0x81, 0, result, 0, 0, 0x0e, 0x10};  // lifetime 3600
  d.insert(d.end(), 16, 0);                             // epoch and reserved
  d.insert(d.end(), nonce.begin(), nonce.end());
  d.insert(d.end(), {proto, 0, 0, 0, static_cast<std::uint8_t>(internalPort >> 8),
                     static_cast<std::uint8_t>(internalPort), 0x9c, 0x41});  // external port 40001
  d.insert(d.end(), externalIP.begin(), externalIP.end());
  return d;
}

Bytes truncated(Bytes d, size_t size) {
  d.resize(size);
  return d;
}

const Bytes kMappedV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};

TEST(PortMappingWire, PcpMapRequestLayout) {
  auto r = pcpMapRequest(kNonce, "10.1.0.2", 4000, 4001, 7200);
  ASSERT_EQ(r.size(), 60u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{2, 1, 0, 0, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 24), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 0, 2}));
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 36), Bytes(kNonce.begin(), kNonce.end()));
  EXPECT_EQ(Bytes(r.begin() + 36, r.begin() + 44), (Bytes{17, 0, 0, 0, 0x0f, 0xa0, 0x0f, 0xa1}));
  EXPECT_EQ(Bytes(r.begin() + 44, r.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}));
}

TEST(PortMappingWire, PcpMapResponses) {
  PcpNonce other = kNonce;
  other[0] = 99;
  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;  // empty: granted 198.51.100.7:40001 for 3600 s
  } cases[] = {
      {"granted", pcpReply(0, kNonce, 4000, kMappedV4), ""},
      {"refused", pcpReply(2, kNonce, 4000, kMappedV4), "PCP mapping refused: result 2"},
      {"other nonce", pcpReply(0, other, 4000, kMappedV4), "PCP response for another mapping"},
      {"other port", pcpReply(0, kNonce, 4001, kMappedV4), "PCP response for another mapping"},
      {"tcp", pcpReply(0, kNonce, 4000, kMappedV4, 6), "PCP response for another mapping"},
      {"ipv6 address", pcpReply(0, kNonce, 4000, Bytes(16, 0x20)), "PCP mapping has no IPv4 address"},
      {"short", Bytes(30, 0), "invalid PCP response"},
      {"truncated map", truncated(pcpReply(0, kNonce, 4000, kMappedV4), 40), "invalid PCP response"},
      {"NAT-PMP server", Bytes{0, 0x81, 0, 1, 0, 0, 0, 5}, kPcpUnsupportedVersion},
      {"PCP unsupported version", pcpReply(1, kNonce, 4000, kMappedV4), kPcpUnsupportedVersion},
  };
  for (const auto& c : cases) {
    auto got = parsePcpMapResponse(c.datagram, kNonce, 4000);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->externalHost, "198.51.100.7") << c.name;
      EXPECT_EQ(got->externalPort, 40001) << c.name;
      EXPECT_EQ(got->lifetime, 3600u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_EQ(errorIs(got.error(), pcpUnsupported()), c.error == kPcpUnsupportedVersion) << c.name;
    }
  }
}

TEST(PortMappingWire, NatpmpRequests) {
  EXPECT_EQ(natpmpExternalAddressRequest(), (Bytes{0, 0}));
  EXPECT_EQ(natpmpMapRequest(4000, 4001, 7200), (Bytes{0, 1, 0, 0, 0x0f, 0xa0, 0x0f, 0xa1, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(natpmpMapRequest(4000, 0, 0), (Bytes{0, 1, 0, 0, 0x0f, 0xa0, 0, 0, 0, 0, 0, 0}));
}

TEST(PortMappingWire, NatpmpResponses) {
  auto external = parseNatpmpExternalAddress(Bytes{0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 7});
  ASSERT_TRUE(external);
  EXPECT_EQ(*external, "198.51.100.7");

  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;  // empty: port 40001 for 3600 s
  } cases[] = {
      {"granted", {0, 129, 0, 0, 0, 0, 0, 9, 0x0f, 0xa0, 0x9c, 0x41, 0, 0, 0x0e, 0x10}, ""},
      {"refused", {0, 129, 0, 2, 0, 0, 0, 9, 0x0f, 0xa0, 0, 0, 0, 0, 0, 0}, "NAT-PMP mapping refused: not authorized"},
      {"out of resources", {0, 129, 0, 4, 0, 0, 0, 9}, "NAT-PMP mapping refused: out of resources"},
      {"other port",
       {0, 129, 0, 0, 0, 0, 0, 9, 0x0f, 0xa1, 0x9c, 0x41, 0, 0, 0x0e, 0x10},
       "NAT-PMP response for another mapping"},
      {"tcp reply", {0, 130, 0, 0, 0, 0, 0, 9, 0x0f, 0xa0, 0x9c, 0x41, 0, 0, 0x0e, 0x10}, "invalid NAT-PMP response"},
      {"short", {0, 129, 0, 0, 0, 0, 0, 9, 0x0f, 0xa0}, "invalid NAT-PMP response"},
      {"PCP version", {2, 129, 0, 0}, "invalid NAT-PMP response"},
  };
  for (const auto& c : cases) {
    auto got = parseNatpmpMapResponse(c.datagram, 4000);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->externalPort, 40001) << c.name;
      EXPECT_EQ(got->lifetime, 3600u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvern
