#pragma once
// The server's side of WebSocket framing, kept minimal and cheap: frames are
// parsed straight out of one large read buffer (many per system call) and
// written unmasked into one output buffer, so the driver spends less per
// message than the client it drives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Frame {
  bool fin = true;
  std::uint8_t opcode = kText;
  std::string_view payload;  // unmasked, valid until the reader is touched again
};

// Frames from the client (masked, as clients must send them).
class FrameReader {
 public:
  // Room for the next read; grows when one frame is larger than the buffer.
  char* space();
  std::size_t spaceSize() const { return buffer_.size() - end_; }
  void commit(std::size_t n) { end_ += n; }
  // Bytes already read past the upgrade request, before any frame.
  void append(std::string_view bytes);

  // The next whole frame, or none until more bytes arrive. A frame the
  // driver cannot take (unmasked, over 1 GiB) sets failed().
  std::optional<Frame> next();
  bool failed() const { return failed_; }

 private:
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::size_t begin_ = 0, end_ = 0;
  bool failed_ = false;
};

// Appends one unmasked server frame holding payload.
void appendFrame(std::string& out, std::uint8_t opcode, std::string_view payload);

}  // namespace bench
