#include "core/encoding.hpp"

#include <array>
#include <cstdint>

namespace halvern {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes into the sized string directly: this runs over every byte a tunnel
// carries, so no per-character appends.
size_t encoded64Size(size_t n, bool pad) { return n / 3 * 4 + (n % 3 == 0 ? 0 : pad ? 4 : n % 3 + 1); }

void encode64To(char* dst, std::string_view in, const char* alphabet, bool pad) {
  size_t whole = in.size() / 3, rest = in.size() % 3;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t k = 0; k < whole; ++k, src += 3, dst += 4) {
    uint32_t v = uint32_t{src[0]} << 16 | uint32_t{src[1]} << 8 | src[2];
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[v >> 12 & 63];
    dst[2] = alphabet[v >> 6 & 63];
    dst[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    uint32_t v = uint32_t{src[0]} << 16;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[v >> 12 & 63];
    if (pad) dst[2] = dst[3] = '=';
  } else if (rest == 2) {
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

std::optional<std::string> decode64(std::string_view in, const char* alphabet, bool padded) {
  static const std::array<int, 256> stdTable = decodeTable(kStd);
  static const std::array<int, 256> urlTable = decodeTable(kURL);
  const std::array<int, 256>& table = alphabet == kStd ? stdTable : urlTable;
  size_t len = in.size();
  if (padded) {
    if (len % 4 != 0) return std::nullopt;
    if (len >= 1 && in[len - 1] == '=') --len;
    if (len >= 1 && in[len - 1] == '=' && in.size() - len == 1) --len;
  }
  if (len % 4 == 1) return std::nullopt;
  std::string out(len / 4 * 3, '\0');
  char* dst = out.data();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  // Whole groups of four characters first, three bytes each.
  for (; i + 4 <= len; i += 4, dst += 3) {
    int a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]], d = table[src[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6 |
                 static_cast<uint32_t>(d);
    dst[0] = static_cast<char>(v >> 16);
    dst[1] = static_cast<char>(v >> 8 & 0xFF);
    dst[2] = static_cast<char>(v & 0xFF);
  }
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
void appendBase64(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + encoded64Size(bytes.size(), true));
  encode64To(out.data() + at, bytes, kStd, true);
}
std::string base64URLEncode(std::string_view bytes) { return encode64(bytes, kURL, false); }
std::optional<std::string> base64Decode(std::string_view text) { return decode64(text, kStd, true); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode64(text, kURL, false); }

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

}  // namespace halvern
