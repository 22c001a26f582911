/*
 * Reads and writes stream data messages without building a JSON tree. The scan makes one forward
 * pass, returning views into the caller's text, which must outlive them; the encoder appends each
 * member to one string.
 */
#include "channel/data_message.hpp"

#include "channel/json_scanner.hpp"
#include "channel/message_keys.hpp"
#include "core/encoding.hpp"
#include "core/json_string.hpp"

namespace halvern {

std::optional<DataMessage> scanDataMessage(std::string_view text) {
  JsonScanner s(text);
  if (!s.take('{')) return std::nullopt;
  DataMessage out;
  bool seenType = false, seenID = false, seenData = false;
  if (s.take('}')) return std::nullopt;  // no members
  do {
    auto key = s.plainString();
    if (!key || !s.take(':')) return std::nullopt;
    auto value = s.plainString();
    // A number, literal, nested value or escaped string ends the scan, even under an unrelated
    // key.
    if (!value) return std::nullopt;
    // A repeated member is left to the generic decoder's rule.
    auto keep = [&](bool& seen, std::string_view& field) {
      if (seen) return false;
      seen = true;
      field = *value;
      return true;
    };
    // Members with other keys match none of these tests and are dropped.
    if (*key == kTypeKey && !keep(seenType, out.type)) return std::nullopt;
    if (*key == kConnectionIDKey && !keep(seenID, out.connectionID)) return std::nullopt;
    if (*key == kDataB64Key && !keep(seenData, out.dataB64)) return std::nullopt;
  } while (s.take(','));
  if (!s.take('}') || !s.atEnd() || !seenType || !seenID || !seenData) return std::nullopt;
  return out;
}

std::string encodeDataMessage(std::string_view type, std::string_view connectionID, std::string_view bytes) {
  std::string text;
  // The fixed text takes 45 bytes, so 48 covers it; 4 payload bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  text.reserve(48 + type.size() + connectionID.size() + (bytes.size() + 2) / 3 * 4);
  auto appendKey = [&text](char before, std::string_view key) {
    text += before;
    appendJSONString(text, key);
    text += ':';
  };
  appendKey('{', kTypeKey);
  appendJSONString(text, type);
  appendKey(',', kConnectionIDKey);
  appendJSONString(text, connectionID);
  appendKey(',', kDataB64Key);
  text += '"';
  // Base64 has no characters that JSON escapes, so it goes between the quotes as is.
  appendBase64(text, bytes);
  text += "\"}\n";
  return text;
}

}  // namespace halvern
