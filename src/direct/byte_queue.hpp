#pragma once
// A FIFO of bytes in fixed blocks. Bytes never move once appended, so the
// QUIC stack may keep pointers to unacknowledged data until it is discarded.
// Emptied blocks are kept for reuse (a few): a bulk transfer cycles through
// the same memory instead of faulting in fresh pages for every block.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

struct ngtcp2_vec;

namespace halvern {

class ByteQueue {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes from the front and removes them.
  size_t read(std::span<uint8_t> out);
  void discard(size_t count);
  // Describes up to maxBytes bytes starting `skip` bytes after the front in
  // at most maxVecs pieces; returns the number of pieces.
  size_t peek(size_t skip, size_t maxBytes, ngtcp2_vec* vecs, size_t maxVecs) const;

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    size_t begin = 0;
    size_t end = 0;
  };
  void release(Block& block);

  // What a bulk transfer frees and refills between two acknowledgements or
  // two reads (a few hundred KiB), small enough not to matter per stream.
  static constexpr size_t kMaxSpareBlocks = 16;

  std::deque<Block> blocks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  size_t size_ = 0;
};

}  // namespace halvern
