/*
 * Parses masked client frames in place and builds unmasked server frames. A caller reads into
 * space(), reports the size with commit(), then calls next() until it returns nothing. Unparsed
 * bytes lie between begin_ and end_; space() and next() may move them, so a frame's payload must
 * be used before either is called again.
 */
#include "ws_frames.hpp"

#include <cstring>

namespace bench {

namespace {

// Checked before a frame's announced length is used to size the buffer.
constexpr std::uint64_t kFrameLimit = 1ull << 30;

void unmask(char* data, std::size_t size, const unsigned char key[4]) {
  std::uint64_t wide;
  std::uint32_t narrow;
  std::memcpy(&narrow, key, 4);
  // The key repeats every four bytes, so two copies fill a word in either byte order. Of 13 bytes,
  // 8 go through the wide loop and 5 through the last one, where i starts at a multiple of 8 and
  // key[i % 4] stays in step.
  wide = (std::uint64_t{narrow} << 32) | narrow;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

}  // namespace

char* FrameReader::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    // Moving the leftover bytes to the front is tried before doubling, so the caller gets at least
    // one free byte.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      buffer_.resize(buffer_.size() * 2);
    }
  }
  return buffer_.data() + end_;
}

void FrameReader::append(std::string_view bytes) {
  while (spaceSize() < bytes.size()) buffer_.resize(buffer_.size() * 2);
  std::memcpy(space(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::optional<Frame> FrameReader::next() {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
  std::size_t have = end_ - begin_;
  if (have < 2) return std::nullopt;
  std::size_t header = 2;
  std::uint64_t length = p[1] & 0x7f;
  // 126 and 127 announce a 2-byte or 8-byte big-endian length: bytes 1 and 0 after 126 mean 256.
  if (length == 126) {
    header += 2;
    if (have < header) return std::nullopt;
    length = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (length == 127) {
    header += 8;
    if (have < header) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
  }
  bool masked = (p[1] & 0x80) != 0;
  if (!masked || length > kFrameLimit) {
    failed_ = true;
    return std::nullopt;
  }
  header += 4;
  if (have < header + length) {
    // The rest of the frame must fit behind what is here.
    if (begin_ + header + length > buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
      if (header + length > buffer_.size()) buffer_.resize(header + length);
    }
    // begin_ still points at the header, so the next call parses it again with more bytes.
    return std::nullopt;
  }
  unsigned char key[4];
  std::memcpy(key, p + header - 4, 4);
  char* payload = buffer_.data() + begin_ + header;
  unmask(payload, length, key);
  Frame frame{(p[0] & 0x80) != 0, static_cast<std::uint8_t>(p[0] & 0x0f), std::string_view(payload, length)};
  begin_ += header + length;
  return frame;
}

void appendFrame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  std::size_t n = payload.size();
  // 0x80 marks the frame as final; each message leaves whole. A 300-byte payload gets the length
  // bytes 126, 1, 44.
  out += static_cast<char>(0x80 | opcode);
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(payload);
}

}  // namespace bench
