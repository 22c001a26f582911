/*
 * Cuts text to a terminal width and converts between UTF-8 and code points. Both directions walk
 * the input one code point at a time, and undecodable bytes advance the walk by one so that it
 * always ends. Truncation also steps over colour sequences, which it copies without counting them
 * as columns.
 */
#include "menu/screen_text.hpp"

#include "core/strings.hpp"

namespace halvern {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacement = "\uFFFD";
constexpr std::string_view kReset = "\x1b[0m";

// Length of the control sequence "ESC [ ... final" at text[i].
size_t controlSequenceLength(std::string_view text, size_t i) {
  // Scanning starts after "ESC [" and stops behind the first final byte: "\x1b[31m" gives 5. A
  // sequence without a final byte extends to the end of the text.
  size_t j = i + 2;
  while (j < text.size()) {
    auto b = static_cast<unsigned char>(text[j]);
    ++j;
    if (b >= 0x40 && b <= 0x7E) break;
  }
  return j - i;
}

}  // namespace

std::string menuTruncate(std::string_view text, int width) {
  if (width < 1) return {};
  std::string out;
  bool copiedSequence = false;
  int columns = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t n = controlSequenceLength(text, i);
      out.append(text.substr(i, n));
      copiedSequence = true;
      i += n;
      continue;
    }
    char32_t codePoint = 0;
    size_t n = utf8SequenceLength(text, i, codePoint);
    bool valid = n != 0;
    if (!valid) n = 1;
    // At width 5, "abcdef" reaches this with four columns written and becomes "abcd…", while
    // "abcde" has nothing after its fifth character and stays whole.
    if (columns == width - 1 && i + n < text.size()) {
      // The width-th character has something after it: cut here.
      out.append(kEllipsis);
      // The cut may have dropped the text's own reset.
      if (copiedSequence) out.append(kReset);
      return out;
    }
    out.append(valid ? text.substr(i, n) : kReplacement);
    ++columns;
    i += n;
  }
  return std::string(text);
}

std::string toUTF8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    appendUTF8(out, cp);
  }
  return out;
}

std::u32string fromUTF8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = utf8SequenceLength(text, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out += cp;
    i += n;
  }
  return out;
}

}  // namespace halvern
