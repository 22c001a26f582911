#include "tunnel/tcp_stream_limit.hpp"

#include <gtest/gtest.h>

namespace halvern {
namespace {

TEST(TCPStreamLimitTest, HalfOfTheDescriptorsLeftAfterTheReserve) {
  struct Case {
    rlim_t descriptors;
    std::size_t streams;
  };
  const Case cases[] = {
      {1024, 448},
      {192, 32},
      {kReservedDescriptors, kMinTCPStreams},  // nothing left: still a few
      {16, kMinTCPStreams},
      {1 << 20, kMaxTCPStreams},
      {RLIM_INFINITY, kMaxTCPStreams},
  };
  for (const auto& c : cases) EXPECT_EQ(tcpStreamLimitFor(c.descriptors), c.streams) << c.descriptors;
}

}  // namespace
}  // namespace halvern
