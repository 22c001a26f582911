/*
 * Decodes raw terminal input one key at a time. readKey takes bytes from pending_, which fill tops
 * up from the ByteSource only when it has run dry, so the rest of a chunk serves later calls. A
 * byte of 128 or more starts a UTF-8 character that may continue in the next chunk, while an
 * escape sequence is decoded solely from bytes already there. Sequences it doesn't know come out
 * as Escape.
 */
#include "menu/menu_keys.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/strings.hpp"

namespace halvern {

namespace {

// Bytes of one terminal read; a paste arrives in pieces of this size.
constexpr size_t kReadChunk = 64;

// Whether the collected bytes are a complete UTF-8 sequence, or already
// cannot become one (then they decode as U+FFFD).
bool fullRune(const std::string& bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  size_t need = 0;
  // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
  // values above U+10FFFF (after F4).
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte or an invalid lead can't be completed, so waiting for more input
    // would only stall the reader.
    return true;
  }
  for (size_t i = 1; i < bytes.size() && i < need; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return true;
  }
  return bytes.size() >= need;
}

MenuKeyEvent key(MenuKey k) { return MenuKeyEvent{k, 0}; }

}  // namespace

const Error& errEndOfInput() {
  static const Error error = makeError("end of input");
  return error;
}

ByteSource descriptorSource(int fd) {
  return [fd](size_t maxBytes) -> Result<std::string> {
    std::string buffer(maxBytes, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // Zero bytes gives an empty string, which fill turns into the end-of-input error.
      if (n >= 0) {
        buffer.resize(static_cast<size_t>(n));
        return buffer;
      }
      if (errno != EINTR) return makeError(std::string("read terminal: ") + std::strerror(errno));
    }
  };
}

Error MenuKeyReader::fill() {
  // Reading only when nothing is left keeps a call from blocking while a key is still waiting.
  if (!pending_.empty()) return {};
  auto chunk = reader_(kReadChunk);
  if (!chunk) return chunk.error();
  if (chunk->empty()) return errEndOfInput();
  pending_ += *chunk;
  return {};
}

Result<MenuKeyEvent> MenuKeyReader::readKey() {
  if (auto err = fill()) return err;
  auto b = static_cast<unsigned char>(pending_[0]);
  pending_.erase(0, 1);
  switch (b) {
    case 3:
      return key(MenuKey::CtrlC);
    case 8:
    case 127:
      return key(MenuKey::Backspace);
    case 9:
      return key(MenuKey::Tab);
    case 10:
    case 13:
      return key(MenuKey::Enter);
    case 27:
      return readEscapeSequence();
    default:
      break;
  }
  // Control bytes without a case above also arrive here as Rune, carrying their own code.
  if (b < 128) return MenuKeyEvent{MenuKey::Rune, b};
  std::string bytes(1, static_cast<char>(b));
  // fill may block here for the rest of a split character: C3 alone needs two bytes, and A9
  // completes it as U+00E9. If the input ends first, the error is returned instead of a key.
  while (!fullRune(bytes) && bytes.size() < 4) {
    if (auto err = fill()) return err;
    bytes += pending_[0];
    pending_.erase(0, 1);
  }
  char32_t codePoint = 0xFFFD;
  if (utf8SequenceLength(bytes, 0, codePoint) == 0) codePoint = 0xFFFD;
  return MenuKeyEvent{MenuKey::Rune, codePoint};
}

MenuKeyEvent MenuKeyReader::readEscapeSequence() {
  // With nothing behind it, ESC is the Escape key itself. Waiting for another byte would hold that
  // key back until the next press.
  if (pending_.empty()) return key(MenuKey::Escape);
  if (pending_[0] == 'O') {
    if (pending_.size() < 2) return key(MenuKey::Escape);
    char c = pending_[1];
    pending_.erase(0, 2);
    switch (c) {
      case 'A':
        return key(MenuKey::Up);
      case 'B':
        return key(MenuKey::Down);
      case 'C':
        return key(MenuKey::Right);
      case 'D':
        return key(MenuKey::Left);
      case 'H':
        return key(MenuKey::Home);
      case 'F':
        return key(MenuKey::End);
      default:
        return key(MenuKey::Escape);
    }
  }
  if (pending_[0] != '[') return key(MenuKey::Escape);
  pending_.erase(0, 1);
  if (pending_.empty()) return key(MenuKey::Escape);
  if (pending_[0] == 'Z') {
    pending_.erase(0, 1);
    return key(MenuKey::ShiftTab);
  }
  // Parameters run up to the first byte in 0x40 to 0x7E, which ends the sequence. In "3~" the '3'
  // (0x33) is passed over and '~' (0x7E) ends it, giving Delete.
  size_t end = 0;
  while (end < pending_.size() && !(pending_[end] >= 0x40 && pending_[end] <= 0x7E)) ++end;
  if (end == pending_.size()) return key(MenuKey::Escape);
  std::string sequence = pending_.substr(0, end + 1);
  // The whole sequence is removed before the lookup, so an unknown one leaves no characters behind
  // to be read as typed text.
  pending_.erase(0, end + 1);
  static const std::map<std::string, MenuKey, std::less<>> table = {
      {"A", MenuKey::Up},        {"1;5A", MenuKey::Up},    {"B", MenuKey::Down},    {"1;5B", MenuKey::Down},
      {"C", MenuKey::Right},     {"1;5C", MenuKey::Right}, {"D", MenuKey::Left},    {"1;5D", MenuKey::Left},
      {"H", MenuKey::Home},      {"1~", MenuKey::Home},    {"7~", MenuKey::Home},   {"F", MenuKey::End},
      {"4~", MenuKey::End},      {"8~", MenuKey::End},     {"3~", MenuKey::Delete}, {"5~", MenuKey::PageUp},
      {"6~", MenuKey::PageDown},
  };
  auto it = table.find(sequence);
  return key(it == table.end() ? MenuKey::Escape : it->second);
}

}  // namespace halvern
