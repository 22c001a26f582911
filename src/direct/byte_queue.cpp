/*
 * Queues bytes in heap blocks that are filled at the back and drained at the front. append first
 * takes a block from the spare list, which read and discard refill through release. Pointers given
 * out by peek therefore hold only until their bytes are read or discarded, since a later append
 * may overwrite that memory.
 */
#include "direct/byte_queue.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

namespace halvern {

void ByteQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().end == kBlockSize) {
      if (spare_.empty()) {
        blocks_.push_back(Block{std::make_unique_for_overwrite<uint8_t[]>(kBlockSize), 0, 0});
      } else {
        blocks_.push_back(Block{std::move(spare_.back()), 0, 0});
        spare_.pop_back();
      }
    }
    Block& block = blocks_.back();
    size_t n = std::min(data.size(), kBlockSize - block.end);
    std::memcpy(block.data.get() + block.end, data.data(), n);
    block.end += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::read(std::span<uint8_t> out) {
  size_t copied = 0;
  while (copied < out.size() && copied < size_) {
    Block& block = blocks_.front();
    size_t n = std::min(out.size() - copied, block.end - block.begin);
    std::memcpy(out.data() + copied, block.data.get() + block.begin, n);
    copied += n;
    block.begin += n;
    // A drained block that is not yet full can still take appended bytes, so it is dropped here
    // only if another block follows it.
    if (block.begin == block.end && (block.end == kBlockSize || blocks_.size() > 1)) {
      release(block);
      blocks_.pop_front();
    }
  }
  size_ -= copied;
  // An empty queue holds no blocks, which lets append start at offset 0 of a block again.
  if (size_ == 0) {
    for (Block& b : blocks_) release(b);
    blocks_.clear();
  }
  return copied;
}

void ByteQueue::discard(size_t count) {
  count = std::min(count, size_);
  size_ -= count;
  while (count > 0) {
    Block& block = blocks_.front();
    size_t n = std::min(count, block.end - block.begin);
    block.begin += n;
    count -= n;
    if (block.begin == block.end && (block.end == kBlockSize || blocks_.size() > 1)) {
      release(block);
      blocks_.pop_front();
    }
  }
  if (size_ == 0) {
    for (Block& b : blocks_) release(b);
    blocks_.clear();
  }
}

void ByteQueue::release(Block& block) {
  // With 16 spares (1 MiB) already held, the memory stays with the block and is freed when the
  // caller removes it.
  if (block.data && spare_.size() < kMaxSpareBlocks) spare_.push_back(std::move(block.data));
}

size_t ByteQueue::peek(size_t skip, size_t maxBytes, ngtcp2_vec* vecs, size_t maxVecs) const {
  if (skip >= size_) return 0;
  // Only the front block has been read from and only the back one is still
  // filling: every block between is full, so the block holding `skip` is
  // found without walking the unacknowledged ones (a sender calls this once
  // per packet with megabytes in flight).
  size_t index = 0;
  size_t frontLength = blocks_.front().end - blocks_.front().begin;
  if (skip >= frontLength) {
    // With 1000 bytes left in the front block and skip 70000, 69000 remain past it: block index 2,
    // offset 3464.
    index = 1 + (skip - frontLength) / kBlockSize;
    skip = (skip - frontLength) % kBlockSize;
  }
  size_t count = 0;
  for (; index < blocks_.size() && count < maxVecs && maxBytes > 0; ++index) {
    const Block& block = blocks_[index];
    size_t n = std::min(block.end - block.begin - skip, maxBytes);
    vecs[count].base = block.data.get() + block.begin + skip;
    vecs[count].len = n;
    ++count;
    maxBytes -= n;
    skip = 0;
  }
  return count;
}

}  // namespace halvern
