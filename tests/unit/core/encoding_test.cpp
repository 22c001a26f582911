// Base64 in both alphabets against the RFC 4648 vectors and a plain
// bit-by-bit reference, over every length that exercises the wide loop's
// edges; strict decoding refuses what is not canonical.
#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace halvern {
namespace {

// Collects bytes in acc and emits one character per six bits, highest first. Old bits are never
// cleared; the mask with 63 drops them. For "f", 01100110, the first six bits are 25, "Z"; the two
// left over are shifted up by four to give 32, "g", and padding completes "Zg==".
std::string referenceBase64(std::string_view bytes, bool url, bool pad) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[acc >> bits & 63];
    }
  }
  if (bits > 0) out += alphabet[acc << (6 - bits) & 63];
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64, KnownVectors) {
  struct Case {
    const char* in;
    const char* std;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64Decode(c.std), std::string(c.in));
  }
  // These two bytes split into 62, 63 and 60, so they hit both characters in which the alphabets
  // differ. The URL form is written without padding.
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, EveryLengthMatchesTheReferenceAndRoundTrips) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {4095, 65536, 65537, 70001});
  for (size_t n : lengths) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::string std64 = base64Encode(bytes), url64 = base64URLEncode(bytes);
    ASSERT_EQ(std64, referenceBase64(bytes, false, true)) << n;
    ASSERT_EQ(url64, referenceBase64(bytes, true, false)) << n;
    ASSERT_EQ(base64Decode(std64), bytes) << n;
    ASSERT_EQ(base64URLDecode(url64), bytes) << n;
    // Appending must keep the text already there.
    std::string appended = "prefix";
    appendBase64(appended, bytes);
    ASSERT_EQ(appended, "prefix" + std64) << n;
  }
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
  // "Zh==" would give the same byte as "Zg==", but its unused low bits are not zero, so it is not
  // canonical. Padding may not be missing or be followed by more text, and line breaks are not
  // skipped.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "Zm9v\nYmFy", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
  // One bad character anywhere in a long text, including where whole blocks
  // are decoded at once.
  std::string good = base64Encode(std::string(300, 'k'));
  // 300 bytes divide evenly by three, so the text is 400 characters with no padding and each
  // position holds data. "-" belongs to the URL alphabet alone, and the zero byte is seen because
  // the string carries its length.
  for (size_t at = 0; at < good.size(); ++at) {
    for (char bad : {'!', '=', '-', '\x80', '\0'}) {
      std::string text = good;
      text[at] = bad;
      if (bad == '=' && at >= good.size() - 2) continue;  // padding is valid there
      ASSERT_FALSE(base64Decode(text).has_value()) << at << " " << int(bad);
    }
  }
  EXPECT_FALSE(base64URLDecode("Zg==").has_value());
  // One character holds six bits, too few for a byte.
  EXPECT_FALSE(base64URLDecode("Z").has_value());
}

// A malformed or cut-off escape stays as written, and "+" becomes a space only when the flag asks
// for it.
TEST(PercentDecode, EscapesAndPlus) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"a%20b%2Fc", false, "a b/c"}, {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%zz%4", false, "%zz%4"},     {"%41%6a", false, "Aj"}, {"100%", true, "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in, c.plus), c.out) << c.in;
}

}  // namespace
}  // namespace halvern
