/*
 * Reads JSON tokens from a text by moving one position forward. Strings are consumed in runs:
 * plainRun finds how far the bytes need no treatment, and string() then hands the byte that
 * stopped it to escape or multibyte, or ends. White space is skipped before each token, not inside
 * strings. After a refusal the position may already have moved, so a caller drops the whole scan
 * instead of trying another token form.
 */
#include "channel/json_scanner.hpp"

#include "core/strings.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvern {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How many leading bytes of [p, p + n) are printable ASCII other than a
// quote or a backslash, that is, where a plain string ends or stops being
// plain. Payloads run to tens of kilobytes: 16 bytes per step where SSE2 is.
std::size_t plainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 has no unsigned less-than for bytes, so the minimum with 0x1F stands in: it equals the
    // byte only for values up to 0x1F. A line feed (0x0A) stays 0x0A and matches; 'A' (0x41)
    // becomes 0x1F and does not.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    // The high bit of a byte (not ASCII) counts as special too.
    if (int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(v)) {
      // Bit k of the mask belongs to byte k, so the lowest set bit is the first special byte of
      // this block.
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  // Takes the last bytes, fewer than 16, or the whole input where SSE2 is missing, by the same
  // rule.
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonScanner::skipSpace() {
  while (pos_ < text_.size() && isJSONSpace(text_[pos_])) ++pos_;
}

bool JsonScanner::take(char c) {
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

char JsonScanner::peek() {
  skipSpace();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonScanner::atEnd() {
  skipSpace();
  return pos_ == text_.size();
}

std::optional<std::string_view> JsonScanner::plainString() {
  if (!take('"')) return std::nullopt;
  std::size_t start = pos_;
  pos_ += plainRun(text_.data() + pos_, text_.size() - pos_);
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
  // The view leaves out both quotes, while the increment puts the position behind the closing one.
  return text_.substr(start, pos_++ - start);
}

bool JsonScanner::string(std::string& out) {
  out.clear();
  if (!take('"')) return false;
  while (true) {
    std::size_t run = plainRun(text_.data() + pos_, text_.size() - pos_);
    out.append(text_.data() + pos_, run);
    pos_ += run;
    if (pos_ >= text_.size()) return false;
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!escape(out)) return false;
    } else if (c >= 0x80) {
      if (!multibyte(out)) return false;
    } else {
      return false;  // a control character
    }
  }
}

// At a backslash.
bool JsonScanner::escape(std::string& out) {
  if (pos_ + 1 >= text_.size()) return false;
  char kind = text_[pos_ + 1];
  pos_ += 2;
  switch (kind) {
    case '"':
    case '\\':
    case '/':
      out += kind;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  // Reads four hex digits, or gives -1 and leaves the position where it was.
  auto unit = [this]() -> int {
    if (pos_ + 4 > text_.size()) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigit(text_[pos_ + i]);
      if (d < 0) return -1;
      value = value * 16 + d;
    }
    pos_ += 4;
    return value;
  };
  int first = unit();
  if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
  unsigned cp = static_cast<unsigned>(first);
  if (first >= 0xD800 && first <= 0xDBFF) {
    // Only a whole surrogate pair stands for a character.
    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    pos_ += 2;
    int second = unit();
    // This also catches the -1 of a malformed second unit.
    if (second < 0xDC00 || second > 0xDFFF) return false;
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(second) - 0xDC00);
  }
  appendUTF8(out, cp);
  return true;
}

// At a byte of 0x80 or above: one well-formed UTF-8 sequence, copied.
bool JsonScanner::multibyte(std::string& out) {
  auto byte = [this](std::size_t at) { return static_cast<unsigned char>(text_[at]); };
  unsigned char lead = byte(pos_);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // Leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF
  // are continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return false;
  }
  if (pos_ + n > text_.size()) return false;
  if (byte(pos_ + 1) < low || byte(pos_ + 1) > high) return false;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(pos_ + k) < 0x80 || byte(pos_ + k) > 0xBF) return false;
  }
  out.append(text_.data() + pos_, n);
  pos_ += n;
  return true;
}

// The position moves only on a match, which lets skipScalar try one word after another. A text
// shorter than the word simply compares unequal.
bool JsonScanner::literal(std::string_view word) {
  skipSpace();
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonScanner::skipScalar() {
  char next = peek();
  if (next == '"') {
    // The string is decoded although nobody reads it, so that a bad escape or bad UTF-8 in a
    // skipped member is still refused.
    std::string ignored;
    return string(ignored);
  }
  return literal("true") || literal("false") || literal("null");
}

}  // namespace halvern
