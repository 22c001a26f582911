/*
 * Converts bytes to and from hexadecimal, base64 and URL escapes. Both base64 alphabets share one
 * encoder and one decoder, which tell them apart by comparing the pointer with kStd, so a copy of
 * the alphabet's text would select the URL tables. Output is sized first and then filled through a
 * raw pointer, which makes the size formulas part of memory safety. On x86-64 with AVX2, long
 * input in the standard alphabet goes through vector steps, and the scalar loops finish what those
 * leave.
 */
#include "core/encoding.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace halvern {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Without padding, a remainder of one byte takes two characters and one of two bytes takes three:
// 4 bytes give 4 + 2 = 6, 5 bytes give 4 + 3 = 7.
size_t encoded64Size(size_t n, bool pad) { return pad ? base64Length(n) : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Every 12-bit group as its two output characters.
using PairTable = std::array<uint16_t, 4096>;
// The two characters are copied in as bytes, so storing an entry back to memory writes them in
// reading order whatever the byte order of the CPU. Entry 1 holds "AB".
PairTable pairTable(const char* alphabet) {
  PairTable table;
  for (unsigned v = 0; v < 4096; ++v) {
    char two[2] = {alphabet[v >> 6], alphabet[v & 63]};
    std::memcpy(&table[v], two, 2);
  }
  return table;
}

#if defined(__x86_64__)
// 24 input bytes to 32 characters of the standard alphabet per step, on CPUs
// with AVX2 (the byte shuffle and multiply trick of the well-known vector
// encoders). Each step loads 32 bytes starting 4 bytes before the block, so
// the caller guarantees 4 readable bytes before src and 28 from src on.
__attribute__((target("avx2"))) size_t encodeStdAVX2(const unsigned char*& src, size_t left, char*& dst) {
  // Spreads each three input bytes b0 b1 b2 over a 32-bit lane as b1 b0 b2 b1, so that every
  // six-bit group lies within one 16-bit half. The shuffle cannot cross the 128-bit halves, so
  // each half must hold 12 of the 24 bytes; loading from src - 4 arranges that.
  const __m256i shuffle = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                          14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  // What to add to a six-bit value to get its character, by the slot computed below: slot 0 for
  // a-z, 1 to 10 for the digits, 11 for "+", 12 for "/" and 13 for A-Z.
  const __m256i shiftLUT = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                            '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                            'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                            '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  // A load ends 28 bytes after src although a step consumes only 24, hence the larger bound.
  while (left >= 28) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src - 4));
    in = _mm256_shuffle_epi8(in, shuffle);
    // The multiplications act as a different shift for each 16-bit half. t1 puts the first and
    // third six-bit values into the low bytes, and t3 puts the second and fourth into the high
    // bytes.
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    // The saturating subtraction sends 0 to 51 to slot 0 and 52 to 63 to slots 1 to 12. Values
    // below 26 must then be moved to slot 13: 0 gives slot 13 and "A", 26 stays in slot 0 and
    // gives "a", 62 gives slot 11 and "+".
    __m256i offsets = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    offsets = _mm256_or_si256(offsets, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shiftLUT, offsets), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
    src += 24;
    dst += 32;
    left -= 24;
  }
  return left;
}

// 32 characters of the standard alphabet to 24 bytes per step, refusing any
// character outside it (nibble tables of the well-known vector decoders).
// Stops while at least 12 characters remain, so the 32-byte stores never run
// past the output. Returns the characters consumed, or SIZE_MAX when one was
// invalid.
__attribute__((target("avx2"))) size_t decodeStdAVX2(const unsigned char* src, size_t len, char*& dst) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  // Each store writes 32 bytes but advances by 24, and the 8 extra bytes are overwritten later.
  // With len 44 the output has 33 bytes, so the single store fits and the remaining 12 characters
  // fill bytes 24 to 32.
  for (; i + 32 + 12 <= len; i += 32, dst += 24) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i loNibbles = _mm256_and_si256(in, nibble);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    // A character is accepted when its two table entries, one chosen by each nibble, share no bit.
    // One shared bit anywhere refuses the whole input.
    if (!_mm256_testz_si256(lo, hi)) return SIZE_MAX;
    // "/" and "+" have the same high nibble, 2, but need different offsets. The comparison yields
    // -1 for "/", which moves it to slot 1: 47 + 16 = 63, while "+" uses slot 2: 43 + 19 = 62.
    const __m256i isSlash = _mm256_cmpeq_epi8(in, slash);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles));
    in = _mm256_add_epi8(in, roll);
    // Joins neighbouring six-bit values as a * 64 + b, and the next step joins two such 12-bit
    // results into 24 bits.
    const __m256i pairs = _mm256_maddubs_epi16(in, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    // Puts the three bytes of each lane into output order, leaving 12 bytes at the start of each
    // half; the permute then closes the gap between the halves.
    out = _mm256_shuffle_epi8(out, pack);
    out = _mm256_permutevar8x32_epi32(out, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
  }
  return i;
}

bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Writes into the sized output directly: this runs over every byte a tunnel
// carries. Vector steps where the CPU has them, else six input bytes at a
// time from one 64-bit load.
void encode64To(char* dst, std::string_view in, const char* alphabet, bool pad) {
  static const PairTable stdPairs = pairTable(kStd);
  static const PairTable urlPairs = pairTable(kURL);
  const PairTable& pairs = alphabet == kStd ? stdPairs : urlPairs;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t left = in.size();
  // Loads eight bytes but uses six, so it may run only while at least eight are left. The swap
  // brings the first input byte to the top, and the upper 48 bits then split into four table
  // indices.
  auto sixBytes = [&] {
    uint64_t word;
    std::memcpy(&word, src, 8);
    word = __builtin_bswap64(word);
    uint16_t out[4] = {pairs[word >> 52], pairs[word >> 40 & 0xFFF], pairs[word >> 28 & 0xFFF],
                       pairs[word >> 16 & 0xFFF]};
    std::memcpy(dst, out, 8);
    left -= 6;
    src += 6;
    dst += 8;
  };
#if defined(__x86_64__)
  // The first block goes the scalar way so that the vector loads never reach
  // before the input.
  if (alphabet == kStd && left >= 24 + 28 && haveAVX2()) {
    // Four rounds consume 24 bytes, and the bound leaves at least the 28 that one vector step
    // needs. An input of 52 bytes thus takes 24 here and 24 in the vector loop, with 4 left over.
    for (int k = 0; k < 4; ++k) sixBytes();
    left = encodeStdAVX2(src, left, dst);
  }
#endif
  while (left >= 8) sixBytes();
  // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
  for (; left >= 3; left -= 3, src += 3, dst += 4) {
    uint32_t v = uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8 | src[2];
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[v >> 12 & 63];
    dst[2] = alphabet[v >> 6 & 63];
    dst[3] = alphabet[v & 63];
  }
  // The missing low bits are zero, as the decoder demands: "M" gives "TQ" and "Ma" gives "TWE",
  // plus "=" up to four characters when padding.
  if (left == 1) {
    uint32_t v = uint32_t{src[0]} << 16;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[v >> 12 & 63];
    if (pad) dst[2] = dst[3] = '=';
  } else if (left == 2) {
    uint32_t v = uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[v >> 12 & 63];
    dst[2] = alphabet[v >> 6 & 63];
    if (pad) dst[3] = '=';
  }
}

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out(encoded64Size(in.size(), pad), '\0');
  encode64To(out.data(), in, alphabet, pad);
  return out;
}

std::array<int, 256> decodeTable(const char* alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  return table;
}

// One table per position in a group of four, holding the character's six
// bits already shifted into place; kInvalid marks characters outside the alphabet.
constexpr uint32_t kInvalid = 1u << 24;
using ShiftedTables = std::array<std::array<uint32_t, 256>, 4>;
// The shifts are 18, 12, 6 and 0, so four entries OR together into 24 bits. kInvalid is the bit
// above those, and one test after the OR finds a bad character in any position.
ShiftedTables shiftedTables(const std::array<int, 256>& table) {
  ShiftedTables out;
  for (int pos = 0; pos < 4; ++pos) {
    for (int c = 0; c < 256; ++c) {
      out[pos][c] = table[c] < 0 ? kInvalid : static_cast<uint32_t>(table[c]) << (18 - 6 * pos);
    }
  }
  return out;
}

std::optional<std::string> decode64(std::string_view in, const char* alphabet, bool padded) {
  static const std::array<int, 256> stdTable = decodeTable(kStd);
  static const std::array<int, 256> urlTable = decodeTable(kURL);
  static const ShiftedTables stdShifted = shiftedTables(stdTable);
  static const ShiftedTables urlShifted = shiftedTables(urlTable);
  const std::array<int, 256>& table = alphabet == kStd ? stdTable : urlTable;
  const ShiftedTables& shifted = alphabet == kStd ? stdShifted : urlShifted;
  size_t len = in.size();
  if (padded) {
    if (len % 4 != 0) return std::nullopt;
    if (len >= 1 && in[len - 1] == '=') --len;
    // The size comparison allows a second "=" only after a first was removed. Further ones stay in
    // the text and are refused as characters outside the alphabet, as in "A===".
    if (len >= 1 && in[len - 1] == '=' && in.size() - len == 1) --len;
  }
  // A single leftover character carries six bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  // Sized for the whole groups only; the tail loop appends its one or two bytes. That may
  // reallocate, so dst must not be used after the first append.
  std::string out(len / 4 * 3, '\0');
  char* dst = out.data();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
#if defined(__x86_64__)
  if (alphabet == kStd && haveAVX2()) {
    // The count is a multiple of 32 and dst advances with it, so the scalar loop resumes on a
    // group boundary.
    i = decodeStdAVX2(src, len, dst);
    if (i == SIZE_MAX) return std::nullopt;
  }
#endif
  // Whole groups of four characters first, three bytes each.
  for (; i + 4 <= len; i += 4, dst += 3) {
    uint32_t v = shifted[0][src[i]] | shifted[1][src[i + 1]] | shifted[2][src[i + 2]] | shifted[3][src[i + 3]];
    if (v & kInvalid) return std::nullopt;
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8 & 0xFF);
    dst[2] = static_cast<char>(v & 0xFF);
  }
  // Two or three characters remain here. "TWE" carries 18 bits: two bytes, "Ma", and two spare
  // bits. The check after the loop refuses "TR", whose spare bits are 0001, where "TQ" decodes to
  // "M".
  for (; i < len; ++i) {
    int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Unused trailing bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) { return encode64(bytes, kStd, true); }
// Encodes in place behind the existing content, without a temporary string. The resize may move
// the buffer, so bytes must not point into out.
void appendBase64(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + encoded64Size(bytes.size(), true));
  encode64To(out.data() + at, bytes, kStd, true);
}
std::string base64URLEncode(std::string_view bytes) { return encode64(bytes, kURL, false); }
std::optional<std::string> base64Decode(std::string_view text) { return decode64(text, kStd, true); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode64(text, kURL, false); }

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. A literal "+" turns
// into "%2B", which keeps it distinct from an escaped space.
std::string queryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  // Valid only for hex digits, which the caller checks first. Setting bit 0x20 folds upper case
  // into lower: "F" becomes "f" and gives 15.
  auto hexValue = [](unsigned char c) { return std::isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '+' && plusAsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hexValue(static_cast<unsigned char>(text[i + 1])) << 4 |
                               hexValue(static_cast<unsigned char>(text[i + 2])));
      // Skips the two digits; the loop steps over the "%". Decoded bytes are not scanned again, so
      // "%2541" yields "%41".
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace halvern
