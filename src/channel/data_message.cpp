#include "channel/data_message.hpp"

#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvern {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How many leading bytes of [p, p + n) are none of: a quote, a backslash or
// a control character, that is, where a plain string ends or stops being
// plain. Payloads run to tens of kilobytes: 16 bytes per step where SSE2 is.
std::size_t plainRun(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    if (int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && isJSONSpace(text_[pos_])) ++pos_;
  }
  bool take(char c) {
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // A string without escapes or control characters; its content.
  std::optional<std::string_view> plainString() {
    if (!take('"')) return std::nullopt;
    std::size_t start = pos_;
    pos_ += plainRun(text_.data() + pos_, text_.size() - pos_);
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    return text_.substr(start, pos_++ - start);
  }
  bool atEnd() {
    skipSpace();
    return pos_ == text_.size();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<DataMessage> scanDataMessage(std::string_view text) {
  Scanner s(text);
  if (!s.take('{')) return std::nullopt;
  DataMessage out;
  bool seenType = false, seenID = false, seenData = false;
  if (s.take('}')) return std::nullopt;  // no members
  do {
    auto key = s.plainString();
    if (!key || !s.take(':')) return std::nullopt;
    auto value = s.plainString();
    if (!value) return std::nullopt;
    // A repeated member is left to the generic decoder's rule.
    auto keep = [&](bool& seen, std::string_view& field) {
      if (seen) return false;
      seen = true;
      field = *value;
      return true;
    };
    if (*key == "type" && !keep(seenType, out.type)) return std::nullopt;
    if (*key == "connection_id" && !keep(seenID, out.connectionID)) return std::nullopt;
    if (*key == "data_b64" && !keep(seenData, out.dataB64)) return std::nullopt;
  } while (s.take(','));
  if (!s.take('}') || !s.atEnd() || !seenType || !seenID || !seenData) return std::nullopt;
  return out;
}

}  // namespace halvern
