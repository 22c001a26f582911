#pragma once
// Byte encodings: hexadecimal, standard base64 with padding, base64url
// without padding, and URL query escaping.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

std::string hexEncode(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
// The length of the standard base64 (with padding) of n bytes.
constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }
// Appends the standard base64 of bytes to out.
void appendBase64(std::string& out, std::string_view bytes);
std::string base64URLEncode(std::string_view bytes);  // no padding
// Strict decoding; nothing on malformed input.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64URLDecode(std::string_view text);
// Query component escaping: space becomes "+", every byte but letters, digits
// and "-", "_", ".", "~" is percent-encoded.
std::string queryEscape(std::string_view text);
// %XX escapes decoded (a "%" not followed by two hex digits stays as it is);
// with plusAsSpace, "+" becomes a space as in query strings.
std::string percentDecode(std::string_view text, bool plusAsSpace);

}  // namespace halvern
