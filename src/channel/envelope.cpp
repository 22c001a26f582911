#include "channel/envelope.hpp"

#include <boost/json/monotonic_resource.hpp>

#include "channel/message_keys.hpp"
#include "cli/json_convert.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"

namespace halvern {

std::string encodeMessage(const boost::json::value& message) {
  std::string text = encodeJSON(message);
  text += '\n';
  return text;
}

std::string encodeMessageWithBase64(boost::json::object fields, std::string_view key, std::string_view payload) {
  bool empty = fields.empty();
  std::string text = encodeJSON(boost::json::value(std::move(fields)));
  text.pop_back();  // the closing brace
  text.reserve(text.size() + key.size() + payload.size() / 3 * 4 + 16);
  if (!empty) text += ',';
  text += encodeJSON(boost::json::value(boost::json::string(key)));
  text += ":\"";
  appendBase64(text, payload);
  text += "\"}\n";
  return text;
}

Result<boost::json::value> decodeMessage(std::string_view text) {
  // One arena per message: its many small strings and members are freed at
  // once with the message instead of one by one.
  auto parsed = parseJSON(text, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  if (!parsed) return parsed.error();
  // A JSON null decodes as an empty message (no type), like an empty map.
  if (parsed->is_null()) return boost::json::value(boost::json::object());
  if (!parsed->is_object()) {
    return makeError("json: cannot unmarshal " + std::string(jsonKindName(*parsed)) + " into value of type message");
  }
  return parsed;
}

std::string messageType(const boost::json::value& message) {
  if (!message.is_object()) return "";
  auto* type = message.get_object().if_contains(kTypeKey);
  if (!type || !type->is_string()) return "";
  return std::string(type->get_string());
}

}  // namespace halvern

namespace halvern {

std::string helloSessionID(const boost::json::value& message) {
  const boost::json::value* id = member(message, kSessionIDKey);
  if (!id || id->is_null()) return "";
  return asString(id);
}

}  // namespace halvern
