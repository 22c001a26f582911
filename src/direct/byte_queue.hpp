#pragma once
// A FIFO of bytes in fixed blocks. Bytes never move once appended, so the
// QUIC stack may keep pointers to unacknowledged data until it is discarded.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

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
  std::deque<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace halvern
