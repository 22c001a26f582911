// ByteQueue: the FIFO behind QUIC stream buffers. Blocks are reused once
// emptied, so bytes written after a drain must never show older contents.
#include "direct/byte_queue.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <numeric>
#include <vector>

namespace halvern {
namespace {

constexpr size_t kBlock = ByteQueue::kBlockSize;

std::vector<uint8_t> bytes(size_t count, uint8_t first) {
  std::vector<uint8_t> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Everything peek describes from `skip` on, joined.
std::vector<uint8_t> peekAll(const ByteQueue& queue, size_t skip, size_t maxBytes) {
  ngtcp2_vec vecs[64];
  size_t count = queue.peek(skip, maxBytes, vecs, 64);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), vecs[i].base, vecs[i].base + vecs[i].len);
  return out;
}

TEST(ByteQueueTest, KeepsOrderAcrossBlocksAndReusedBlocks) {
  struct Step {
    const char* name;
    size_t append;   // bytes appended (values continue a running counter)
    size_t consume;  // bytes then taken from the front
    bool byRead;     // consumed with read() (else discard())
  };
  // Sizes straddle block boundaries; the drains to zero hand blocks back for
  // reuse, and the next appends must land in them from their start.
  const Step steps[] = {
      {"within one block", 1000, 10, true},        {"across a boundary", 2 * kBlock, kBlock + 5, false},
      {"drain to empty", 0, kBlock + 985, true},   {"refill reused blocks", 3 * kBlock + 7, 3, false},
      {"read across blocks", 1, 2 * kBlock, true}, {"discard the rest", kBlock, 2 * kBlock + 5, false},
  };
  ByteQueue queue;
  std::vector<uint8_t> model;  // what the queue should hold
  uint8_t next = 0;
  for (const Step& step : steps) {
    auto data = bytes(step.append, next);
    next = uint8_t(next + step.append);
    queue.append(data);
    model.insert(model.end(), data.begin(), data.end());
    ASSERT_EQ(queue.size(), model.size()) << step.name;
    // peek from any offset (in the front block, at a block's edge, deep in
    // the full blocks, at the last byte) sees the same bytes as the model
    for (size_t skip : {size_t(0), size_t(7), kBlock - 1, kBlock, kBlock + 3, 2 * kBlock + 1, model.size() - 1}) {
      skip = std::min(skip, model.size());
      EXPECT_EQ(peekAll(queue, skip, SIZE_MAX), std::vector<uint8_t>(model.begin() + long(skip), model.end()))
          << step.name << " from " << skip;
    }
    if (step.byRead) {
      std::vector<uint8_t> out(step.consume);
      ASSERT_EQ(queue.read(out), step.consume) << step.name;
      EXPECT_EQ(out, std::vector<uint8_t>(model.begin(), model.begin() + long(step.consume))) << step.name;
    } else {
      queue.discard(step.consume);
    }
    model.erase(model.begin(), model.begin() + long(step.consume));
    ASSERT_EQ(queue.size(), model.size()) << step.name;
    EXPECT_EQ(peekAll(queue, 0, SIZE_MAX), model) << step.name;
  }
  EXPECT_TRUE(queue.empty());
}

TEST(ByteQueueTest, PeekStopsAtTheByteAndPieceLimits) {
  ByteQueue queue;
  queue.append(bytes(3 * kBlock, 0));
  ngtcp2_vec vecs[2];
  EXPECT_EQ(queue.peek(10, 100, vecs, 2), 1u);
  EXPECT_EQ(vecs[0].len, 100u);
  EXPECT_EQ(vecs[0].base[0], uint8_t(10));
  // Three blocks' worth from offset 0 but only two pieces allowed.
  ASSERT_EQ(queue.peek(0, SIZE_MAX, vecs, 2), 2u);
  EXPECT_EQ(vecs[0].len + vecs[1].len, 2 * kBlock);
  // Skipping past everything describes nothing.
  EXPECT_EQ(queue.peek(3 * kBlock, SIZE_MAX, vecs, 2), 0u);
}

}  // namespace
}  // namespace halvern
